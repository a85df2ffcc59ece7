"""Recycling of workers from Python: after a number of replies, after an idle
spell and above a resident size. The echo fake worker tells which process
answered: a url with "pid" gets " pid <its pid>" after the echoed body, and
one with "grow" makes it touch 64 MiB more first."""

import logging
import sys
import threading

import pytest

END_OF_INPUT_LINE = "Error: IO(Kind(UnexpectedEof))"


def answered_by(reply, url):
    """The pid of the worker that answered the request for `url`."""
    body, pid = reply["notice"]["payload"].rsplit(b" pid ", 1)
    assert body.endswith(url.encode()), body
    return int(pid)


def test_max_requests_per_worker_replaces_each_worker_after_its_replies(echo, caplog):
    caplog.set_level(logging.INFO, logger="pictor_kiln.pool")
    urls = [f"pid {n}" for n in range(30)]
    with echo(1, max_requests_per_worker=10, pipeline_depth=2) as pool:
        replies = pool.map({"url": url} for url in urls)
        pids = [answered_by(reply, url) for reply, url in zip(replies, urls)]
        stats = pool.stats()
    # Runs of ten, each from a process of its own.
    assert [len(set(pids[n:n + 10])) for n in range(0, 30, 10)] == [1, 1, 1]
    assert len(set(pids)) == 3
    assert stats.workers_recycled == 3
    assert (stats.answered, stats.retried, stats.workers_restarted) == (30, 0, 0)
    recycled = [record for record in caplog.records
                if getattr(record, "pool_event", None) == "WorkerRecycled"]
    assert sorted(record.worker_pid for record in recycled) == sorted(set(pids))
    assert all("max_requests_per_worker" in record.getMessage() for record in recycled)


def test_idle_timeout_ends_a_worker_and_the_next_request_starts_one(echo, caplog):
    ended = threading.Event()

    class EndSeen(logging.Handler):
        def emit(self, record):
            if record.getMessage().endswith(END_OF_INPUT_LINE):
                ended.set()

    caplog.set_level(logging.DEBUG, logger="pictor_kiln.worker")
    handler = EndSeen()
    logging.getLogger("pictor_kiln.worker").addHandler(handler)
    try:
        with echo(1, idle_timeout=0.3) as pool:
            first = answered_by(pool.render(url="pid a"), "pid a")
            assert ended.wait(30)
            assert pool.stats().workers_recycled == 1
            second = answered_by(pool.render(url="pid b"), "pid b")
            stats = pool.stats()
    finally:
        logging.getLogger("pictor_kiln.worker").removeHandler(handler)
    assert second != first
    assert (stats.workers_started, stats.workers_restarted) == (2, 0)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="resident size read on Linux")
def test_max_worker_memory_replaces_a_worker_after_the_reply_that_grew_it(echo):
    with echo(1, max_worker_memory=32 << 20) as pool:
        small = answered_by(pool.render(url="pid 1"), "pid 1")
        grown = answered_by(pool.render(url="pid grow"), "pid grow")
        assert pool.stats().workers_recycled == 1
        after = answered_by(pool.render(url="pid 2"), "pid 2")
    assert small == grown != after


@pytest.mark.parametrize("options", [
    {"max_requests_per_worker": 0},
    {"max_worker_memory": -1},
    {"idle_timeout": 0},
])
def test_recycling_limits_that_cannot_work_are_refused(echo, options):
    with pytest.raises(ValueError):
        echo(1, **options)
