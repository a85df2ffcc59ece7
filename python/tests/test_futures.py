"""The Futures of Pool.submit(): every way of waiting on one, or of being
called back by it, sees its outcome, whether it began to wait before the
outcome came or after."""

import asyncio
import concurrent.futures
import os
import queue
import threading
import time
import weakref

import pytest

import pictor_kiln
from conftest import ctrl_c_soon


def wait_until(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "the state waited for never came"
        time.sleep(0.001)


@pytest.fixture
def gated_pool(fake_worker, tmp_path):
    """A pool of one echoing worker that starts only once the gate opens:
    until then nothing can answer, so whatever waits on a Future is in place
    before its outcome comes."""
    if not hasattr(os, "mkfifo"):
        pytest.skip("needs a named pipe")
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    command = ["/bin/sh", "-c", 'read line < "$0" && exec "$1" echo', str(gate), fake_worker]

    def open_gate():
        with open(gate, "w", encoding="ascii") as opened:
            opened.write("go\n")

    with pictor_kiln.Pool(1, command=command, retries=0, timeout=30) as pool:
        yield pool, open_gate


def on_a_thread(wait, waiting):
    """Runs `wait` (which waits with no time limit, so that a wake-up that
    never comes shows) on a thread of its own and returns, once `waiting()`
    says it waits, the function that joins the thread and gives what `wait`
    returned."""
    seen = []
    thread = threading.Thread(target=lambda: seen.append(wait()), daemon=True)
    thread.start()
    wait_until(waiting)

    def joined():
        thread.join(30)
        assert seen, "the waiting thread was never woken"
        return seen[0]
    return joined


def by_result(future):
    def wait():
        try:
            future.result()
        except pictor_kiln.Error:
            pass
        return future
    return on_a_thread(wait, lambda: future._condition._waiters)


def by_wait(future):
    return on_a_thread(
        lambda: concurrent.futures.wait([future]).done.pop(),
        lambda: future._waiters)


def by_as_completed(future):
    return on_a_thread(
        lambda: next(concurrent.futures.as_completed([future])),
        lambda: future._waiters)


def by_callback(future):
    called = queue.Queue()
    future.add_done_callback(called.put)
    return lambda: called.get(timeout=30)


def by_asyncio(future):
    async def wrapped():
        try:
            await asyncio.wrap_future(future)
        except pictor_kiln.Error:
            pass
        return future
    return on_a_thread(lambda: asyncio.run(wrapped()), lambda: future._done_callbacks)


@pytest.mark.parametrize("url", ["file:///a", "file:///die"])
@pytest.mark.parametrize("observe", [by_result, by_wait, by_as_completed, by_callback, by_asyncio])
def test_a_future_waited_on_before_its_outcome_comes_gets_it(gated_pool, observe, url):
    pool, open_gate = gated_pool
    future = pool.submit(url=url)
    seen = observe(future)
    open_gate()
    assert seen() is future
    assert future.done()
    if url.endswith("die"):
        assert isinstance(future.exception(), pictor_kiln.WorkerFailed)
    else:
        assert future.result()["notice"]["payload"][2:] == url.encode()


def test_a_future_answered_while_nobody_looked_is_finished_for_every_later_look(fake_worker):
    with pictor_kiln.Pool(1, command=[fake_worker, "echo"], pipeline_depth=1,
                          timeout=30) as pool:
        unseen = pool.submit(url="file:///unseen")
        # One worker answers in order, and its outcomes are handed over in
        # the order they came: once this one has its reply, so has the first.
        pool.submit(url="file:///after").result(timeout=30)
        assert unseen.done() and not unseen.running() and not unseen.cancelled()
        reply = unseen.result(timeout=0)
        assert reply["notice"]["payload"][2:] == b"file:///unseen"
        assert unseen.exception(timeout=0) is None
        called = []
        unseen.add_done_callback(called.append)
        assert called == [unseen]
        assert concurrent.futures.wait([unseen], timeout=0).done == {unseen}
        assert list(concurrent.futures.as_completed([unseen], timeout=0)) == [unseen]
        assert not unseen.cancel()

        async def awaited():
            return await asyncio.wrap_future(unseen)
        assert asyncio.run(awaited()) == reply
        assert "finished" in repr(unseen)


def test_a_future_cancelled_before_its_reply_stays_cancelled(gated_pool):
    pool, open_gate = gated_pool
    cancelled = pool.submit(url="file:///cancelled")
    assert cancelled.cancel()
    after = pool.submit(url="file:///after")
    open_gate()
    assert after.result(timeout=30)["notice"]["payload"][2:] == b"file:///after"
    assert cancelled.cancelled()
    with pytest.raises(concurrent.futures.CancelledError):
        cancelled.result(timeout=0)


def answered_unwatched(pool, url):
    """A Future of `pool` (one worker, one request at a time) whose outcome
    has come before anybody looked at it."""
    unseen = pool.submit(url=url)
    # The worker answers in order and the outcomes are handed over in the
    # order they came: once this one has its reply, the first has its
    # outcome.
    pool.submit(url="file:///after").result(timeout=30)
    return unseen


async def awaited(future):
    try:
        await asyncio.wait_for(asyncio.wrap_future(future), 30)
    except pictor_kiln.Error:
        pass
    return True


@pytest.mark.parametrize("url", ["file:///a", "file:///die"])
@pytest.mark.parametrize("first_look", [
    lambda f: concurrent.futures.wait([f], timeout=30).done == {f},
    lambda f: next(concurrent.futures.as_completed([f], timeout=30)) is f,
    lambda f: (lambda called: (f.add_done_callback(called.put), called.get(timeout=30) is f)[1])(
        queue.Queue()),
    lambda f: asyncio.run(awaited(f)),
    lambda f: not f.cancel(),
], ids=["wait", "as_completed", "callback", "asyncio", "cancel"])
def test_a_future_first_watched_after_its_outcome_came_gets_it(fake_worker, url, first_look):
    with pictor_kiln.Pool(1, command=[fake_worker, "echo"], pipeline_depth=1, retries=0,
                          timeout=30) as pool:
        unseen = answered_unwatched(pool, url)
        assert first_look(unseen)
        assert unseen.done() and not unseen.cancelled()
        if url.endswith("die"):
            assert isinstance(unseen.exception(timeout=0), pictor_kiln.WorkerFailed)
        else:
            assert unseen.result(timeout=0)["notice"]["payload"][2:] == url.encode()


def test_outcomes_reach_every_kind_of_look_while_they_stream_in(echo):
    # Each thread looks at every Future in its own way while the replies
    # come: each outcome is given once, to every look, whichever came first.
    with echo(2) as pool:
        futures = [pool.submit(url=f"file:///{n}") for n in range(600)]
        called = []
        looks = [
            lambda f: f.add_done_callback(lambda done: called.append(done.result())),
            lambda f: concurrent.futures.wait([f], timeout=30),
            lambda f: f.result(timeout=30),
            lambda f: f.done(),
        ]
        threads = [threading.Thread(target=lambda look=look: [look(f) for f in futures])
                   for look in looks]
        for thread in threads:
            thread.start()
        replies = [f.result(timeout=30) for f in reversed(futures)][::-1]
        for thread in threads:
            thread.join(30)
            assert not thread.is_alive()
    expected = [f"file:///{n}".encode() for n in range(600)]
    assert [reply["notice"]["payload"][2:] for reply in replies] == expected
    assert sorted(reply["notice"]["payload"][2:] for reply in called) == sorted(expected)


def test_the_pool_lets_every_future_go_once_it_is_settled(gated_pool):
    pool, open_gate = gated_pool
    unread = weakref.ref(pool.submit(url="file:///unread"))
    replies = []
    watched = pool.submit(url="file:///watched")
    watched.add_done_callback(lambda done: replies.append(done.result()))
    watched = weakref.ref(watched)
    open_gate()
    pool.close()
    assert replies[0]["notice"]["payload"][2:] == b"file:///watched"
    assert unread() is None and watched() is None


def test_ctrl_c_ends_a_wait_for_a_result_and_leaves_the_request_be(gated_pool):
    pool, open_gate = gated_pool
    future = pool.submit(url="file:///interrupted")
    with ctrl_c_soon(), pytest.raises(KeyboardInterrupt):
        future.result()
    open_gate()
    assert future.result(timeout=30)["notice"]["payload"][2:] == b"file:///interrupted"
