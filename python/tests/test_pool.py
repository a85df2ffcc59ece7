"""The Pool against the real worker and the fake worker's failures."""

import asyncio
import concurrent.futures
import logging
import os
import signal
import socket
import threading
import time

import pytest

import pictor_kiln
from conftest import ctrl_c_soon

REPLY = {"report": {"item": {"payload": b""}, "payload": b""}}
SIGKILL = 9


def echoed_url(reply):
    return reply["notice"]["payload"][2:].decode()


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
        # Two chunks in flight, each of at least 64 requests (more than
        # every worker holds, with room behind): the first two went out
        # before the first reply was taken, no more.
        assert len(submitted) == 128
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
    with echo(workers=1, pipeline_depth=1, timeout=None) as pool:
        with ctrl_c_soon(), pytest.raises(KeyboardInterrupt):
            pool.render(url="file:///hang", timeout=60)
        pool.terminate()


def test_a_signal_during_render_reaches_the_wakeup_descriptor_set_before(echo, caplog):
    # An event loop's wake-up descriptor still hears of a signal that came
    # while render() waited on a pipe of its own, and is set again after.
    heard, loop_side = socket.socketpair()
    loop_side.setblocking(False)
    previous_handler = signal.signal(signal.SIGUSR1, lambda number, frame: None)
    previous_fd = signal.set_wakeup_fd(loop_side.fileno())

    class SignalWhileHeld(logging.Handler):
        def emit(self, record):
            if "Handling request" in record.getMessage():
                os.kill(os.getpid(), signal.SIGUSR1)

    caplog.set_level(logging.DEBUG, logger="pictor_kiln.worker")
    handler = SignalWhileHeld()
    logging.getLogger("pictor_kiln.worker").addHandler(handler)
    try:
        with echo(workers=1) as pool:
            assert echoed_url(pool.render(url="file:///slow/signalled")) == "file:///slow/signalled"
        assert signal.set_wakeup_fd(previous_fd) == loop_side.fileno()
        heard.settimeout(10)
        assert heard.recv(16) == bytes([signal.SIGUSR1])
    finally:
        logging.getLogger("pictor_kiln.worker").removeHandler(handler)
        signal.set_wakeup_fd(previous_fd)
        signal.signal(signal.SIGUSR1, previous_handler)
        heard.close()
        loop_side.close()


def test_a_wait_in_a_signal_handler_run_by_a_wait_leaves_the_outer_one_to_ctrl_c(echo):
    # The inner render sets back the outer one's wake-up descriptor, not the
    # one set before both: the Ctrl-C its handler sends then ends the outer
    # wait, and the loop's descriptor hears of both signals.
    heard, loop_side = socket.socketpair()
    loop_side.setblocking(False)
    inner = []
    signalled = []

    class SignalOnFirstRequest(logging.Handler):
        def emit(self, record):
            if "Handling request" in record.getMessage() and not signalled:
                signalled.append(True)
                os.kill(os.getpid(), signal.SIGUSR1)

    logger = logging.getLogger("pictor_kiln.worker")
    previous_level = logger.level
    logger.setLevel(logging.DEBUG)
    handler = SignalOnFirstRequest()
    logger.addHandler(handler)
    previous_int = signal.signal(signal.SIGINT, signal.default_int_handler)
    previous_fd = signal.set_wakeup_fd(loop_side.fileno())
    try:
        with echo(workers=2, pipeline_depth=1, timeout=20) as pool:
            def render_inside(number, frame):
                inner.append(pool.render(url="file:///inner"))
                os.kill(os.getpid(), signal.SIGINT)

            previous_usr1 = signal.signal(signal.SIGUSR1, render_inside)
            try:
                with pytest.raises(KeyboardInterrupt):
                    pool.render(url="file:///hang")
            finally:
                signal.signal(signal.SIGUSR1, previous_usr1)
            assert [echoed_url(reply) for reply in inner] == ["file:///inner"]
            pool.terminate()
        assert signal.set_wakeup_fd(previous_fd) == loop_side.fileno()
        heard.settimeout(10)
        assert sorted(heard.recv(16)) == sorted([signal.SIGUSR1, signal.SIGINT])
    finally:
        signal.set_wakeup_fd(previous_fd)
        signal.signal(signal.SIGINT, previous_int)
        logger.removeHandler(handler)
        logger.setLevel(previous_level)
        heard.close()
        loop_side.close()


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


def test_waiting_releases_the_gil(echo, caplog):
    # While render() waits, other threads run Python: the handler of the
    # worker's log lines, called with the GIL on the pool's thread, and a
    # thread that ends the pool, which alone ends this wait (a render that
    # kept the GIL would run into its time limit instead).
    holding = threading.Event()

    class Held(logging.Handler):
        def emit(self, record):
            if "Handling request" in record.getMessage():
                holding.set()

    caplog.set_level(logging.DEBUG, logger="pictor_kiln.worker")
    handler = Held()
    logging.getLogger("pictor_kiln.worker").addHandler(handler)
    try:
        with echo(workers=1, timeout=None) as pool:
            def end_pool():
                if holding.wait(30):
                    pool.terminate()

            ender = threading.Thread(target=end_pool)
            ender.start()
            try:
                with pytest.raises(pictor_kiln.ShutDown):
                    pool.render(url="file:///hang", timeout=20)
            finally:
                ender.join()
    finally:
        logging.getLogger("pictor_kiln.worker").removeHandler(handler)
    assert holding.is_set()


def test_close_releases_the_gil_while_it_drains(echo):
    # A Python thread keeps counting while the main thread waits in close().
    counted = 0
    counting = threading.Event()
    stop = threading.Event()

    def count():
        nonlocal counted
        while not stop.is_set():
            counted += 1
            counting.set()

    counter = threading.Thread(target=count)
    with echo(workers=1) as pool:
        counter.start()
        try:
            assert counting.wait(30)
            pool.submit(url="file:///slow/last")
            before_close = counted
            pool.close()  # drains: waits 100 ms for the slow request
            assert counted > before_close
        finally:
            stop.set()
            counter.join()


@pytest.mark.parametrize("options,error", [
    ({"workers": -1}, ValueError),
    ({"at_exit": "wait"}, ValueError),
    ({"kept_log_lines": -1}, ValueError),
    ({"start_timeout": 0}, ValueError),
    ({"retries": -1}, ValueError),
    ({"timeout": 0}, ValueError),
    ({"timeout": -1.5}, ValueError),
    ({"timeout": float("nan")}, ValueError),
    ({"timeout": float("-inf")}, ValueError),
    ({"queue_timeout": 0}, ValueError),
    ({"timeout": "5"}, TypeError),
    ({"command": []}, ValueError),
    ({"command": "pictor-kiln"}, TypeError),
    ({"command": ["w", 5]}, TypeError),
    ({"worker": "w", "command": ["w"]}, ValueError),
])
def test_bad_options_are_refused(options, error):
    with pytest.raises(error):
        pictor_kiln.Pool(**options)


@pytest.mark.parametrize("depth", [0, -1])
def test_pipeline_depth_below_one_is_refused_before_the_pool_is_made(depth):
    # By the Python check, whose message names the least depth, not by the
    # C++ pool's own refusal.
    with pytest.raises(ValueError, match=f"^pipeline_depth must be at least 1, not {depth}$"):
        pictor_kiln.Pool(pipeline_depth=depth)


def test_a_pool_left_open_is_ended_when_collected(echo):
    # The autouse fixture then finds no worker left.
    pool = echo(workers=2)
    pool.render(url="file:///a")
    del pool


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="affinity masks are Linux's")
def test_the_default_is_one_worker_per_processor_the_process_may_use(fake_worker):
    # Started from a thread that may run on one processor, as under
    # `taskset -c 0`, however many the machine has.
    sizes = []

    def on_one_processor():
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        with pictor_kiln.Pool(command=[fake_worker, "echo"], timeout=30) as pool:
            sizes.append(pool.size)

    thread = threading.Thread(target=on_one_processor)
    thread.start()
    thread.join()
    assert sizes == [1]


def test_map_yields_every_reply_before_a_bad_request_and_names_it(echo):
    requests = [{"url": 5} if n == 20 else {"url": f"file:///{n}"} for n in range(100)]
    with echo(workers=2) as pool:
        replies = []
        with pytest.raises(ValueError, match=r"request 20\b"):
            for reply in pool.map(requests):
                replies.append(echoed_url(reply))
        assert replies == [f"file:///{n}" for n in range(20)]

        outcomes = list(pool.map(requests, return_exceptions=True))
        assert len(outcomes) == 100
        assert isinstance(outcomes[20], ValueError) and "url" in str(outcomes[20])
        assert [echoed_url(o) for i, o in enumerate(outcomes) if i != 20] == \
            [f"file:///{n}" for n in range(100) if n != 20]


def test_map_raises_a_failed_request_at_its_place_naming_it(echo):
    requests = [{"url": f"file:///{n}/die" if n == 7 else f"file:///{n}"} for n in range(12)]
    with echo(workers=2, retries=0) as pool:
        replies = pool.map(requests)
        assert [echoed_url(next(replies)) for _ in range(7)] == [f"file:///{n}" for n in range(7)]
        with pytest.raises(pictor_kiln.WorkerFailed, match=r"^request 7: ") as failed:
            next(replies)
        assert failed.value.request_index == 7 and failed.value.exit_status == -SIGKILL


def test_map_timeout_bounds_the_whole_map(echo):
    with echo(workers=1, timeout=None) as pool:
        replies = pool.map([{"url": "file:///a"}, {"url": "file:///hang"}], timeout=3)
        assert echoed_url(next(replies)) == "file:///a"
        with pytest.raises(TimeoutError):
            next(replies)
        pool.terminate()


def test_imap_unordered_and_amap_give_every_outcome(echo):
    requests = [{"url": 5} if n == 3 else {"url": f"file:///{n}"} for n in range(40)]
    expected = {f"file:///{n}" for n in range(40) if n != 3}
    with echo(workers=3) as pool:
        outcomes = list(pool.imap_unordered(requests, return_exceptions=True))
        assert sum(isinstance(o, ValueError) for o in outcomes) == 1
        assert {echoed_url(o) for o in outcomes if isinstance(o, dict)} == expected

        async def collect():
            return [o async for o in pool.amap(requests, window=4, return_exceptions=True)]
        in_order = asyncio.run(collect())
        assert isinstance(in_order[3], ValueError)
        assert [echoed_url(o) for i, o in enumerate(in_order) if i != 3] == \
            [f"file:///{n}" for n in range(40) if n != 3]


def test_shutdown_as_an_executor_has_it(echo):
    pool = echo(workers=2, timeout=None)
    slow = [pool.submit(url=f"file:///slow/{n}") for n in range(4)]
    pool.shutdown(wait=False)
    # RuntimeError, as an Executor's submit() after shutdown raises.
    with pytest.raises(RuntimeError):
        pool.submit(url="file:///late")
    assert all(echoed_url(f.result(timeout=10)).startswith("file:///slow/") for f in slow)
    pool.shutdown()

    pool = echo(workers=1, timeout=None)
    hanging = pool.submit(url="file:///hang")
    pool.shutdown(cancel_futures=True)
    with pytest.raises(pictor_kiln.ShutDown):
        hanging.result(timeout=0)


def test_none_and_zero_workers_both_mean_one_per_processor(echo):
    with echo(workers=None) as by_none, echo(workers=0) as by_zero:
        # The processors this process may use (its affinity mask, a cgroup's
        # quota), which may be fewer than the machine's.
        assert by_none.size == by_zero.size
        assert 1 <= by_none.size <= (os.cpu_count() or 1)


def test_bytes_a_worker_writes_are_read_as_text_with_replacement(tmp_path):
    # A worker that says something that is not UTF-8 (a Latin-1 folder name)
    # on standard error, then ends before it is ready.
    with pictor_kiln.Pool(1, command=["sh", "-c", "printf 'caf\\351\\n' >&2; exit 3"],
                          timeout=20) as pool:
        with pytest.raises(pictor_kiln.StartFailed) as failed:
            pool.render(url="file:///a")
    assert "caf\ufffd" in failed.value.log_lines


def test_a_worker_path_that_is_not_utf8(tmp_path, fake_worker):
    folder = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.mkdir(folder)
    worker = os.path.join(folder, b"kiln-fake-worker")
    os.symlink(os.fsencode(fake_worker), worker)
    # As bytes, and as the str os.listdir() gives for it.
    for path in (worker, os.fsdecode(worker)):
        with pictor_kiln.Pool(1, command=[path, "echo"], timeout=20) as pool:
            assert echoed_url(pool.render(url="file:///a")) == "file:///a"
    with pictor_kiln.Pool(1, worker=os.path.join(folder, b"missing"), timeout=20) as pool:
        with pytest.raises(pictor_kiln.StartFailed) as failed:
            pool.render(url="file:///a")
    assert "caf\ufffd" in str(failed.value)


def test_worker_log_lines_go_to_logging(caplog):
    caplog.set_level(logging.DEBUG, logger="pictor_kiln.worker")
    with pictor_kiln.Pool(1, timeout=30) as pool:
        pool.render(url="file:///photos/logged.jpg")
    lines = [r.getMessage() for r in caplog.records if r.name == "pictor_kiln.worker"]
    assert any("Handling request" in line and "logged.jpg" in line for line in lines), lines


def test_stats_count_a_scripted_run(echo):
    with echo(workers=1, retries=0) as pool:
        assert [f.result(timeout=30) is not None
                for f in [pool.submit(url=f"file:///{n}") for n in range(10)]] == [True] * 10
        with pytest.raises(pictor_kiln.WorkerFailed):
            pool.render(url="file:///die")
        assert pool.render(url="file:///after")  # served by the replacement
        stats = pool.stats()
    assert isinstance(stats, pictor_kiln.PoolStats)
    assert (stats.queued, stats.held, stats.answered, stats.retried) == (0, 0, 11, 0)
    assert stats.failed["Exited"] == 1 and stats.failed_total == 1
    assert stats.workers_restarted == 1 and stats.workers_started == 2
    assert stats.workers_alive == 1
    assert stats.service_time.samples == 11 and stats.service_time.p50 > 0
    assert stats.queue_wait.samples == 12
