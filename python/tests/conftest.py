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
import subprocess
import sys
import textwrap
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


@pytest.fixture
def echo(fake_worker):
    """Makes pools of echoing fake workers, two unless said, with a 30 s
    time limit unless given: a url with "die", "hang", "garble" or "slow"
    makes the worker that reads it misbehave that way."""
    import pictor_kiln

    def make(workers=2, **options):
        options.setdefault("timeout", 30)
        return pictor_kiln.Pool(workers, command=[fake_worker, "echo"], **options)
    return make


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


def run_scenario(fake_worker, prelude, scenario, timeout=30):
    """Runs `prelude` then `scenario` in a fresh interpreter, where a hang
    shows as the time limit and an abort as a signal in the exit status, with
    KILN_FAKE_WORKER set; its standard output, once it has exited with status
    0 and said nothing of a C++ terminate."""
    completed = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(scenario)],
        env={**os.environ, "KILN_FAKE_WORKER": fake_worker},
        capture_output=True, text=True, timeout=timeout)
    assert completed.returncode == 0, (
        f"exit status {completed.returncode}\n{completed.stdout}\n{completed.stderr}")
    assert "terminate" not in completed.stderr
    return completed.stdout
