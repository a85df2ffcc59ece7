"""Fixtures for the pictor_kiln package's tests.

The installed package is what is tested (scripts/test-python.sh installs it
into a fresh virtual environment). Programs of the C++ build come from the
environment, set by that script from a build tree:
  KILN_FAKE_WORKER  tests/client/kiln-fake-worker, the worker that misbehaves on request
  KILN_SEND         bin/kiln-send, the reference for the JSON form
"""

import contextlib
import os
import signal
import threading

import pytest


def _program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set (scripts/test-python.sh sets it)")
    return path


@pytest.fixture(scope="session")
def fake_worker():
    return _program("KILN_FAKE_WORKER")


@pytest.fixture(scope="session")
def kiln_send():
    return _program("KILN_SEND")


def children_of(pid):
    """Processes whose parent is `pid`, running or not yet reaped."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        if int(fields[1]) == pid:
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    command = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                command = ""
            children.append((int(entry), fields[0], command.strip()))
    return children


def workers_left():
    # multiprocessing's resource tracker, which Dask's process start leaves
    # running for the rest of the session, is no worker.
    return [child for child in children_of(os.getpid())
            if "multiprocessing.resource_tracker" not in child[2]]


@pytest.fixture(autouse=True)
def nothing_left_behind():
    """Every test ends with no child process of this one: every pool it made
    has ended its workers and reaped them."""
    yield
    # A pool dropped without close() is ended when Python collects it; one
    # shut down with wait=False by its thread; one dropped in its own
    # done-callback by its completion thread. Each returns once its workers
    # are reaped.
    import gc
    import threading

    from pictor_kiln import _core

    gc.collect()
    for thread in threading.enumerate():
        if thread.name == "pictor_kiln pool shutdown":
            thread.join(30)
    _core.wait_for_dropped_pools()
    assert workers_left() == []


@contextlib.contextmanager
def ctrl_c_soon():
    """Ctrl-C raises KeyboardInterrupt in the block, and one comes 0.3 s
    after it starts. Python leaves SIGINT alone when it starts ignored (a
    run in the background of a shell without job control), so the handler
    is set here; the request's own time limit ends the test should the
    interrupt not come."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupt = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    try:
        interrupt.start()
        yield
    finally:
        interrupt.join()
        signal.signal(signal.SIGINT, previous)
