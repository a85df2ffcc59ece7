"""Pool.submit_many() and the chunked pipeline under map() and
imap_unordered(): outcomes in their places, cancelling what is left, Ctrl-C
and the pool's end while they wait."""

import logging
import threading

import pytest

import pictor_kiln
from conftest import ctrl_c_soon

SIGKILL = 9


def echoed_url(reply):
    return reply["notice"]["payload"][2:].decode()


def test_a_batch_gives_its_replies_in_order(echo):
    urls = [f"file:///{n}" for n in range(300)]
    with echo(workers=3) as pool:
        batch = pool.submit_many({"url": url} for url in urls)
        assert len(batch) == 300
        assert batch.wait(timeout=30)
        assert [echoed_url(r) for r in batch.results(timeout=30)] == urls
        with pytest.raises(RuntimeError):
            batch.results()
        assert len(pool.submit_many([])) == 0


def test_a_bad_request_in_a_batch_raises_and_cancels_those_before_it(echo):
    # 300: the bad one comes in the second chunk read, after the first was
    # queued. A worker that hangs on the first holds the rest in the queue.
    requests = [{"url": "file:///hang"}] + [{"url": f"file:///{n}"} for n in range(1, 300)]
    requests[290] = {"url": 5}
    with echo(workers=1, pipeline_depth=1, timeout=None) as pool:
        with pytest.raises(ValueError, match=r"^request 290: .*url"):
            pool.submit_many(requests)
        stats = pool.stats()
        assert stats.answered == 0 and stats.failed["Cancelled"] == 299
        pool.terminate()


@pytest.mark.parametrize("results", ["batch", "map"])
def test_a_failed_request_fails_in_its_place_and_cancels_the_rest(echo, results):
    requests = [{"url": f"file:///{n}/die" if n == 5 else f"file:///{n}/slow"}
                for n in range(40)]
    with echo(workers=1, pipeline_depth=1, retries=0) as pool:
        replies = (pool.submit_many(requests).results() if results == "batch"
                   else pool.map(requests))
        assert [echoed_url(next(replies)) for _ in range(5)] == \
            [f"file:///{n}/slow" for n in range(5)]
        with pytest.raises(pictor_kiln.WorkerFailed, match=r"^request 5: ") as failed:
            next(replies)
        assert failed.value.request_index == 5 and failed.value.exit_status == -SIGKILL
        # The 34 left behind (at 100 ms each) were cancelled, not served.
        pool.close()
        stats = pool.stats()
        assert stats.answered < 10 and stats.failed["Cancelled"] >= 30


def test_return_exceptions_keeps_every_place(echo):
    # A worker's failure and (for map) a request that is not one.
    requests = [{"url": 5} if n == 70 else
                {"url": f"file:///{n}/die" if n == 3 else f"file:///{n}"} for n in range(150)]
    valid = [r for n, r in enumerate(requests) if n != 70]
    with echo(workers=2, retries=0) as pool:
        mapped = list(pool.map(requests, return_exceptions=True))
        batched = list(pool.submit_many(valid).results(return_exceptions=True))
    for outcomes, sent, failed in ((mapped, requests, [3, 70]), (batched, valid, [3])):
        assert len(outcomes) == len(sent)
        assert [n for n, o in enumerate(outcomes) if isinstance(o, Exception)] == failed
        assert isinstance(outcomes[3], pictor_kiln.WorkerFailed)
        assert all(echoed_url(o) == r["url"] for o, r in zip(outcomes, sent)
                   if isinstance(o, dict))
    assert isinstance(mapped[70], ValueError) and "url" in str(mapped[70])


def test_imap_unordered_lets_a_slow_request_hold_up_no_other(echo):
    requests = [{"url": "file:///hang"}] + [{"url": f"file:///{n}"} for n in range(200)]
    with echo(workers=2, pipeline_depth=1, timeout=None) as pool:
        outcomes = pool.imap_unordered(requests)
        got = {echoed_url(next(outcomes)) for _ in range(200)}
        assert got == {f"file:///{n}" for n in range(200)}
        pool.terminate()
        with pytest.raises(pictor_kiln.ShutDown, match=r"^request 0: "):
            next(outcomes)


def test_the_pools_end_ends_a_wait_for_a_batch(echo):
    with echo(workers=1, timeout=None) as pool:
        batch = pool.submit_many([{"url": "file:///hang"}, {"url": "file:///after"}])
        ender = threading.Timer(0.3, pool.terminate)
        ender.start()
        try:
            outcomes = list(batch.results(timeout=60, return_exceptions=True))
        finally:
            ender.join()
        assert [type(o) for o in outcomes] == [pictor_kiln.ShutDown] * 2
        with pytest.raises(pictor_kiln.ShutDown):
            pool.submit_many([{"url": "file:///late"}])


def test_a_batch_timeout_yields_what_came_then_raises(echo):
    with echo(workers=1, pipeline_depth=1, timeout=None) as pool:
        replies = pool.submit_many([{"url": "file:///a"}, {"url": "file:///hang"},
                                    {"url": "file:///b"}]).results(timeout=2)
        assert echoed_url(next(replies)) == "file:///a"
        with pytest.raises(TimeoutError):
            next(replies)
        pool.terminate()


def test_ctrl_c_while_map_waits_cancels_what_is_in_flight(echo):
    with echo(workers=1, pipeline_depth=1, timeout=None) as pool:
        with ctrl_c_soon(), pytest.raises(KeyboardInterrupt):
            list(pool.map([{"url": "file:///hang"}, {"url": "file:///b"}]))
        assert pool.stats().failed["Cancelled"] == 2
        pool.terminate()


def test_pool_events_and_worker_pids_go_to_logging(fake_worker, caplog):
    caplog.set_level(logging.INFO, logger="pictor_kiln.pool")
    caplog.set_level(logging.DEBUG, logger="pictor_kiln.worker")
    # Each worker dies on its third request: ten requests take five workers,
    # and four go back to the queue.
    with pictor_kiln.Pool(1, command=[fake_worker, "die-every-3"], pipeline_depth=1,
                          restart_delay=0.02, timeout=30) as pool:
        assert len(list(pool.map({"url": f"file:///{n}"} for n in range(10)))) == 10
        stats = pool.stats()
    events = [r for r in caplog.records if r.name == "pictor_kiln.pool"]

    def of(kind):
        return [r for r in events if r.pool_event == kind]

    restarts = of("WorkerRestarted")
    assert len(restarts) == stats.workers_restarted == 4
    assert all(r.levelno == logging.INFO for r in restarts)
    assert len(of("RequestRetried")) == stats.retried == 4
    assert all(r.levelno == logging.WARNING for r in of("RequestRetried"))
    pids = {r.worker_pid for r in of("WorkerStarted") + restarts}
    assert len(pids) == 5 and 0 not in pids
    assert all(f"(pid {r.worker_pid})" in r.getMessage() for r in restarts)

    lines = [r for r in caplog.records if r.name == "pictor_kiln.worker"]
    assert lines and {r.worker_pid for r in lines} <= pids
    assert all(f"(pid {r.worker_pid})" in r.getMessage() for r in lines)
