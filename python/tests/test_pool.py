"""The Pool against the real worker and the fake worker's failures."""

import asyncio
import base64
import concurrent.futures
import os
import signal
import threading
import time

import pytest

import pictor_kiln

REPLY = {"report": {"item": {"payload": ""}, "payload": ""}}
SIGKILL = 9


def echoed_url(reply):
    return base64.b64decode(reply["notice"]["payload"])[2:].decode()


@pytest.fixture
def echo(fake_worker):
    """A pool of echoing fake workers: a url with "die", "hang", "garble" or
    "slow" makes the worker that reads it misbehave that way."""
    def make(workers=2, **options):
        options.setdefault("timeout", 30)
        return pictor_kiln.Pool(workers, command=[fake_worker, "echo"], **options)
    return make


def test_the_real_worker_answers_every_way_of_asking():
    with pictor_kiln.Pool(2, timeout=30) as pool:
        assert pool.size == 2
        assert pool.render({"url": "file:///a.jpg"}) == REPLY
        futures = [pool.submit(url=f"file:///{n}.jpg") for n in range(50)]
        assert [f.result() for f in concurrent.futures.as_completed(futures)] == [REPLY] * 50
        assert list(pool.map({"url": f"file:///{n}.jpg"} for n in range(50))) == [REPLY] * 50
        assert asyncio.run(pool.render_async(url="file:///b.jpg")) == REPLY


def test_map_yields_in_order_and_keeps_a_bounded_number_in_flight(echo):
    submitted = []

    def requests():
        for n in range(200):
            submitted.append(n)
            yield {"url": f"file:///{n}"}

    with echo(workers=2, pipeline_depth=2) as pool:
        replies = pool.map(requests())
        first = next(replies)
        assert echoed_url(first) == "file:///0"
        # The window is twice what the workers hold: 2 * 2 * 2.
        assert len(submitted) <= 9
        assert [echoed_url(r) for r in replies] == [f"file:///{n}" for n in range(1, 200)]


@pytest.mark.parametrize("url,error,kind,exit_status", [
    ("file:///die", pictor_kiln.WorkerFailed, "Exited", -SIGKILL),
    ("file:///garble", pictor_kiln.WorkerFailed, "Protocol", -SIGKILL),
    ("file:///hang", pictor_kiln.TimedOut, "TimedOut", -SIGKILL),
])
def test_a_poisonous_request_fails_alone_with_the_workers_end(echo, url, error, kind, exit_status):
    with echo(workers=1, retries=1, timeout=1.5) as pool:
        poisoned = pool.submit(url=url)
        with pytest.raises(error) as failed:
            poisoned.result(timeout=30)
        assert isinstance(failed.value, pictor_kiln.Error)
        assert failed.value.kind == kind
        assert failed.value.exit_status == exit_status
        assert any("Handling request" in line for line in failed.value.log_lines)
        # The pool goes on with a fresh worker.
        assert echoed_url(pool.render(url="file:///after")) == "file:///after"


def test_time_waiting_for_a_worker_does_not_count_against_the_timeout(echo):
    # 30 requests of 100 ms on 2 workers take 1.5 s: the last ones wait three
    # times their limit for a worker.
    with echo(workers=2, timeout=0.5) as pool:
        futures = [pool.submit(url=f"file:///slow{n}") for n in range(30)]
        assert [echoed_url(f.result(timeout=30)) for f in futures] == [
            f"file:///slow{n}" for n in range(30)]


def test_a_request_waiting_past_the_queue_timeout_fails_alone(echo):
    with echo(workers=1, pipeline_depth=1, queue_timeout=0.3) as pool:
        assert echoed_url(pool.render(url="file:///warm-up")) == "file:///warm-up"
        held = pool.submit(url="file:///hang")
        with pytest.raises(pictor_kiln.QueueTimedOut) as failed:
            pool.render(url="file:///waiting")
        assert isinstance(failed.value, pictor_kiln.TimedOut)
        assert failed.value.kind == "QueueTimedOut"
        assert failed.value.exit_status is None
        assert "waited more than 300 ms for a worker" in str(failed.value)
        # The worker holding the other request was left alone.
        assert not held.done()
        pool.terminate()


@pytest.mark.parametrize("limit", [float("inf"), 1e10])
def test_time_outs_too_long_for_the_clock_mean_no_limit(echo, limit):
    with echo(workers=1, timeout=limit, queue_timeout=limit) as pool:
        assert echoed_url(pool.render(url="file:///slow")) == "file:///slow"
        assert echoed_url(pool.submit(url="file:///a", timeout=limit).result(timeout=10)) == (
            "file:///a")


def test_a_worker_that_cannot_start_fails_its_requests_with_start_failed(tmp_path):
    with pictor_kiln.Pool(1, worker=tmp_path / "no-such-worker", timeout=20) as pool:
        started = time.monotonic()
        with pytest.raises(pictor_kiln.StartFailed) as failed:
            pool.render(url="file:///a.jpg")
        assert time.monotonic() - started < 10, "the failure waited for the request's deadline"
        assert "no-such-worker" in str(failed.value)


def test_cancelling_a_future_cancels_its_request_in_the_pool(echo):
    with echo(workers=1, pipeline_depth=1, timeout=None) as pool:
        held = pool.submit(url="file:///slow")
        # Queued behind it: if it ever reached the worker, the worker would
        # hang and nothing after it would be answered.
        queued = pool.submit(url="file:///hang")
        assert queued.cancel()
        after = pool.submit(url="file:///after", timeout=10)
        assert echoed_url(held.result(timeout=10)) == "file:///slow"
        assert echoed_url(after.result(timeout=10)) == "file:///after"
        assert queued.cancelled()


def test_a_cancelled_task_cancels_its_request(echo):
    async def give_up_on_a_hang(pool):
        task = asyncio.ensure_future(pool.render_async(url="file:///hang"))
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return await pool.render_async(url="file:///after")

    # Two workers: the one that holds the hang is not waited for.
    with echo(workers=2, pipeline_depth=1, timeout=10) as pool:
        assert echoed_url(asyncio.run(give_up_on_a_hang(pool))) == "file:///after"
        pool.terminate()  # the hanging worker is killed, not waited for


def test_ctrl_c_in_render_cancels_the_request(echo):
    # Python leaves SIGINT alone when it starts ignored (a run in the
    # background of a shell without job control), so the test makes Ctrl-C
    # raise KeyboardInterrupt itself; the request's own time limit ends the
    # test should the interrupt not.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with echo(workers=1, pipeline_depth=1, timeout=None) as pool:
            interrupt = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
            interrupt.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    pool.render(url="file:///hang", timeout=60)
            finally:
                interrupt.join()
            pool.terminate()
    finally:
        signal.signal(signal.SIGINT, previous)


def test_close_finishes_the_requests_in_flight(echo):
    pool = echo(workers=2)
    futures = [pool.submit(url=f"file:///slow/{n}") for n in range(10)]
    pool.close()
    assert all(f.done() for f in futures)
    assert [echoed_url(f.result()) for f in futures] == [f"file:///slow/{n}" for n in range(10)]
    with pytest.raises(pictor_kiln.ShutDown):
        pool.render(url="file:///late")
    pool.close()  # again: nothing to do


def test_terminate_fails_the_requests_in_flight_with_shut_down(echo):
    pool = echo(workers=2, timeout=None)
    futures = [pool.submit(url=f"file:///hang/{n}") for n in range(6)]
    started = time.monotonic()
    pool.terminate()
    assert time.monotonic() - started < 10
    for future in futures:
        with pytest.raises(pictor_kiln.ShutDown):
            future.result(timeout=0)


def test_a_block_that_raises_terminates_the_pool(echo):
    with pytest.raises(KeyError):
        with echo(workers=1, timeout=None) as pool:
            hanging = pool.submit(url="file:///hang")
            raise KeyError("the caller's own failure")
    with pytest.raises(pictor_kiln.ShutDown):
        hanging.result(timeout=10)


def test_threads_submitting_at_once_each_get_their_own_replies(echo):
    with echo(workers=3) as pool:
        def ask(thread):
            urls = [f"file:///{thread}/{n}" for n in range(200)]
            futures = [pool.submit(url=url) for url in urls]
            return [echoed_url(f.result()) for f in futures] == urls

        with concurrent.futures.ThreadPoolExecutor(8) as threads:
            assert all(threads.map(ask, range(8)))


def test_waiting_releases_the_gil(echo):
    # A Python thread keeps counting while the main thread waits in the pool.
    counted = 0
    stop = threading.Event()

    def count():
        nonlocal counted
        while not stop.is_set():
            counted += 1

    counter = threading.Thread(target=count)
    with echo(workers=1) as pool:
        counter.start()
        try:
            for n in range(3):
                pool.render(url=f"file:///slow/{n}")
            before_close = counted
            pool.submit(url="file:///slow/last")
            pool.close()  # drains: waits 100 ms for the slow request
            assert counted > before_close
        finally:
            stop.set()
            counter.join()


@pytest.mark.parametrize("options,error", [
    ({"workers": 0}, ValueError),
    ({"pipeline_depth": 0}, ValueError),
    ({"pipeline_depth": -1}, ValueError),
    ({"retries": -1}, ValueError),
    ({"timeout": 0}, ValueError),
    ({"timeout": -1.5}, ValueError),
    ({"timeout": float("nan")}, ValueError),
    ({"timeout": float("-inf")}, ValueError),
    ({"queue_timeout": 0}, ValueError),
    ({"timeout": "5"}, TypeError),
    ({"command": []}, ValueError),
    ({"command": "pictor-kiln"}, TypeError),
    ({"worker": "w", "command": ["w"]}, ValueError),
])
def test_bad_options_are_refused(options, error):
    with pytest.raises(error):
        pictor_kiln.Pool(**options)


def test_a_pool_left_open_is_ended_when_collected(echo):
    # The autouse fixture then finds no worker left.
    pool = echo(workers=2)
    pool.render(url="file:///a")
    del pool
