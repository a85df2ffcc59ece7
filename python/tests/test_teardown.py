"""A pool ends cleanly wherever it is dropped or closed: in a done-callback,
from two threads at once, at interpreter exit.

The scenarios that could end the process run in a fresh interpreter, where
an abort shows as a signal in the exit status; each prints the child
processes it still has once the pool should have ended them.
"""

import os
import sys
import textwrap
import threading

import pytest

import pictor_kiln
from conftest import run_scenario

# Runs first in every scenario. Handlers registered before pictor_kiln is
# imported run after its own at exit.
PRELUDE = """
import atexit, os, sys, threading, time

def children():
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found

def report_children(when):
    print(f"{when}: children {children()}", flush=True)

WORKER = [os.environ["KILN_FAKE_WORKER"], "echo"]
"""


def run_alone(fake_worker, scenario):
    return run_scenario(fake_worker, PRELUDE, scenario)


@pytest.mark.parametrize("ending", ["", 'held["pool"].terminate()'],
                         ids=["dropped", "terminated-then-dropped"])
def test_dropping_the_last_reference_in_a_done_callback_ends_the_pool(fake_worker, ending):
    out = run_alone(fake_worker, """
        import pictor_kiln

        # A worker each: the slow request is not queued behind a hanging one.
        held = {"pool": pictor_kiln.Pool(3, command=WORKER, timeout=None, pipeline_depth=1)}
        dropped = threading.Event()
        hanging = [held["pool"].submit(url=f"file:///hang/{n}") for n in range(2)]

        def drop(future):
            print("callback on the main thread:", threading.current_thread() is threading.main_thread())
            ENDING
            del held["pool"]  # the last reference: the pool ends on this thread
            print("others ended:", all(f.done() for f in hanging), flush=True)
            dropped.set()

        held["pool"].submit(url="file:///slow").add_done_callback(drop)
        assert dropped.wait(10)
        report_children("after the drop")
        for future in hanging:
            assert isinstance(future.exception(timeout=10), pictor_kiln.ShutDown)
        print("hanging requests shut down", flush=True)
    """.replace("ENDING", ending or "pass"))
    assert "callback on the main thread: False" in out
    assert "after the drop: children []" in out
    assert "hanging requests shut down" in out


def test_closing_in_a_done_callback_while_another_thread_closes(fake_worker):
    out = run_alone(fake_worker, """
        import pictor_kiln

        pool = pictor_kiln.Pool(2, command=WORKER, timeout=30)
        futures = [pool.submit(url=f"file:///slow/{n}") for n in range(4)]
        futures[0].add_done_callback(lambda future: pool.close())
        pool.close()
        assert all(f.done() for f in futures[1:])
        report_children("after close")
    """)
    assert "after close: children []" in out


@pytest.mark.parametrize("scenario", [
    # Left open with a request in flight that never ends, made to be
    # terminated at exit.
    """
    pool = pictor_kiln.Pool(2, command=WORKER, at_exit="terminate")
    pool.submit({'url': 'file:///hang'})
    """,
    # Only a reference cycle holds it, which nothing collects before exit.
    """
    class Cycle:
        pass
    cycle = Cycle()
    cycle.self = cycle
    cycle.pool = pictor_kiln.Pool(2, command=WORKER, at_exit="terminate")
    cycle.pool.submit({'url': 'file:///hang'})
    del cycle
    """,
    # Its callbacks drop it while the interpreter exits.
    """
    held = {"pool": pictor_kiln.Pool(1, command=WORKER, timeout=None, at_exit="terminate")}
    held["pool"].submit(url="file:///hang").add_done_callback(lambda future: held.clear())
    """,
    # Dropped on its completion thread, which outlives it, just before exit.
    """
    held = {"pool": pictor_kiln.Pool(1, command=WORKER, timeout=None)}
    dropped = threading.Event()
    def drop(future):
        held.clear()
        dropped.set()
    held["pool"].submit(url="file:///a").add_done_callback(drop)
    dropped.wait(10)
    """,
    # Dropped in a callback that is still ending it (a hanging worker is
    # given time to end) when the main thread exits.
    """
    held = {"pool": pictor_kiln.Pool(2, command=WORKER, timeout=None, pipeline_depth=1)}
    held["pool"].submit(url="file:///hang")
    last = held["pool"].submit(url="file:///a")
    last.add_done_callback(lambda future: held.clear())
    last.result()
    """,
], ids=["open", "in-a-cycle", "dropped-at-exit", "dropped-just-before-exit",
        "dropping-while-exiting"])
def test_exiting_with_a_pool_open_ends_its_workers(fake_worker, scenario):
    out = run_alone(fake_worker, textwrap.dedent("""
        atexit.register(report_children, "at exit")
        import pictor_kiln
    """) + textwrap.dedent(scenario))
    assert "at exit: children []" in out


@pytest.mark.parametrize("escaping", [KeyboardInterrupt, SystemExit])
def test_a_callback_whose_exception_escapes_its_future_stops_nothing(echo, monkeypatch,
                                                                     escaping):
    # concurrent.futures logs an Exception from a done-callback and lets
    # anything else through set_result() into the completion thread.
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def escape(future):
        raise escaping()

    with echo() as pool:
        pool.submit(url="file:///a").add_done_callback(escape)
        after = [pool.submit(url=f"file:///{n}") for n in range(20)]
        assert all(f.result(timeout=10) for f in after)
    assert [type(r.exc_value) for r in reported] == [escaping]


def test_replies_to_cancelled_futures_are_dropped_quietly(echo, monkeypatch):
    # Cancelled while their replies arrive: set_result() then finds a
    # cancelled Future, which is no error of anyone's.
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    with echo(workers=2, pipeline_depth=4) as pool:
        for _ in range(20):
            futures = [pool.submit(url=f"file:///{n}") for n in range(20)]
            for future in futures:
                future.cancel()
        last = pool.submit(url="file:///last")
        assert last.result(timeout=10)
    assert reported == []


def test_a_pool_whose_options_are_refused_leaves_no_thread():
    threads = len(os.listdir("/proc/self/task"))
    for _ in range(5):
        with pytest.raises(ValueError):
            pictor_kiln.Pool(1, retries=-1)
    assert len(os.listdir("/proc/self/task")) <= threads
