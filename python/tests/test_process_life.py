"""A pool across fork and interpreter exit: each case in a fresh interpreter,
where a hang shows as the time limit and a crash as the exit status."""

import pytest

from conftest import run_scenario

PRELUDE = """
import os, sys, threading, time
import pictor_kiln

WORKER = [os.environ["KILN_FAKE_WORKER"], "echo"]
"""


def run_alone(fake_worker, scenario, timeout=30):
    return run_scenario(fake_worker, PRELUDE, scenario, timeout)


def test_a_forked_child_that_uses_the_pool_is_refused_at_once(fake_worker):
    out = run_alone(fake_worker, """
        pool = pictor_kiln.Pool(1, command=WORKER, timeout=30, pipeline_depth=1)
        pool.render(url="file:///before")
        pending = pool.submit(url="file:///slow")
        batch = pool.submit_many([{"url": "file:///slow/batch"}])
        pid = os.fork()
        if pid == 0:
            refused = []
            for use in (lambda: pool.submit(url="file:///child"),
                        lambda: pool.render(url="file:///child"),
                        lambda: list(pool.map([{"url": "file:///child"}])),
                        lambda: pending.result(timeout=10),
                        lambda: batch.wait(10),
                        lambda: list(batch.results(timeout=10)),
                        pool.close):
                try:
                    use()
                except pictor_kiln.ForkedPool as error:
                    refused.append(isinstance(error, RuntimeError))
            print("child refused:", refused, flush=True)
            sys.exit(0)  # exit handlers run, and must leave the parent's pool alone
        _, status = os.waitpid(pid, 0)
        print("child status:", status)
        print("parent still served:", pool.render(url="file:///after") is not None,
              pending.result(timeout=10) is not None, len(list(batch.results(timeout=10))))
        pool.close()
    """)
    assert "child refused: [True, True, True, True, True, True, True]" in out
    assert "child status: 0" in out
    assert "parent still served: True True 1" in out


def test_a_forked_child_that_leaves_the_pool_alone_exits_cleanly(fake_worker):
    out = run_alone(fake_worker, """
        pool = pictor_kiln.Pool(2, command=WORKER, timeout=30)
        futures = [pool.submit(url=f"file:///slow/{n}") for n in range(4)]
        statuses = []
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            statuses.append(os.waitpid(pid, 0)[1])
        print("children:", statuses)
        print("parent's replies:", all(f.result(timeout=10) for f in futures))
    """)
    assert "children: [0, 0, 0, 0, 0]" in out
    assert "parent's replies: True" in out


def test_a_child_forked_while_replies_stream_in_finds_each_future_answered_or_refused(
        fake_worker):
    # Some outcomes are being handed over as the process forks: the child finds
    # each either there or failed with ForkedPool, watched or not, and never
    # waits for one.
    out = run_alone(fake_worker, """
        pool = pictor_kiln.Pool(2, command=WORKER, timeout=30)
        futures = [pool.submit(url=f"file:///{n}") for n in range(3000)]
        for future in futures[::3]:
            future.add_done_callback(lambda done: None)
        statuses = []
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                seen = {"reply": 0, "refused": 0}
                for future in futures:
                    try:
                        future.result(timeout=10)
                        seen["reply"] += 1
                    except pictor_kiln.ForkedPool:
                        seen["refused"] += 1
                sys.exit(0 if sum(seen.values()) == len(futures) else 1)
            statuses.append(os.waitpid(pid, 0)[1])
        print("children:", statuses)
        print("parent's replies:", sum(1 for f in futures if f.result(timeout=10)))
        pool.close()
    """)
    assert "children: [0, 0, 0, 0, 0]" in out
    assert "parent's replies: 3000" in out


# A render on the main thread that only Ctrl-C ends: as the worker takes the
# request, SIGUSR1's handler notes which pipe the wait's signals reach, then
# Ctrl-C comes.
SIGNALLED_WAIT = """
import logging, signal
signal.signal(signal.SIGINT, signal.default_int_handler)
pipes_seen = []

def note_pipe_then_ctrl_c(number, frame):
    fd = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(fd, warn_on_full_buffer=False)
    pipes_seen.append(os.fstat(fd).st_ino)
    os.kill(os.getpid(), signal.SIGINT)

signal.signal(signal.SIGUSR1, note_pipe_then_ctrl_c)

class SignalOnRequest(logging.Handler):
    def emit(self, record):
        if "Handling request" in record.getMessage():
            os.kill(os.getpid(), signal.SIGUSR1)

logging.getLogger("pictor_kiln.worker").setLevel(logging.DEBUG)
logging.getLogger("pictor_kiln.worker").addHandler(SignalOnRequest())

def pipe_of_a_wait_ended_by_ctrl_c():
    pool = pictor_kiln.Pool(1, command=WORKER, timeout=20)
    try:
        pool.render(url="file:///hang")
    except KeyboardInterrupt:
        pass
    pool.terminate()
    return pipes_seen.pop()
"""


def test_a_forked_child_waits_on_a_signal_pipe_of_its_own_and_ctrl_c_ends_it(fake_worker):
    # A signal in one process must not wake, or be read by, the other's wait.
    out = run_scenario(fake_worker, PRELUDE + SIGNALLED_WAIT, """
        parents = pipe_of_a_wait_ended_by_ctrl_c()
        pid = os.fork()
        if pid == 0:
            print("child's own pipe:", pipe_of_a_wait_ended_by_ctrl_c() != parents, flush=True)
            sys.exit(0)
        print("child status:", os.waitpid(pid, 0)[1])
    """)
    assert "child's own pipe: True" in out
    assert "child status: 0" in out


def test_a_child_forked_while_the_main_thread_waits_has_the_wakeup_descriptor_set_back(
        fake_worker):
    # The wait that replaced the descriptor does not run in the child (another
    # thread forked): nobody but the fork's handling can set it back there.
    out = run_alone(fake_worker, """
        import logging, signal, socket
        heard, loop_side = socket.socketpair()
        loop_side.setblocking(False)
        signal.set_wakeup_fd(loop_side.fileno())
        children = []

        class ForkOnRequest(logging.Handler):
            def emit(self, record):
                if "Handling request" in record.getMessage() and not children:
                    pid = os.fork()
                    if pid == 0:
                        print("child's descriptor set back:",
                              signal.set_wakeup_fd(-1) == loop_side.fileno(), flush=True)
                        os._exit(0)
                    children.append(pid)

        logging.getLogger("pictor_kiln.worker").setLevel(logging.DEBUG)
        logging.getLogger("pictor_kiln.worker").addHandler(ForkOnRequest())
        with pictor_kiln.Pool(1, command=WORKER, timeout=20) as pool:
            print("parent served:", pool.render(url="file:///slow") is not None)
        print("child status:", os.waitpid(children[0], 0)[1])
        print("parent's descriptor set back:", signal.set_wakeup_fd(-1) == loop_side.fileno())
    """)
    assert "child's descriptor set back: True" in out
    assert "child status: 0" in out
    assert "parent served: True" in out
    assert "parent's descriptor set back: True" in out


def test_multiprocessing_refuses_the_parents_pool_and_serves_one_of_its_own(fake_worker):
    # A module-level pool used in a fork-started worker fails at once; a
    # pool made by the worker's initializer (the documented pattern) works.
    out = run_alone(fake_worker, """
        import multiprocessing
        import multiprocessing.util

        pool = pictor_kiln.Pool(1, command=WORKER, timeout=2)

        def with_parents_pool(n):
            try:
                return pool.render(url=f"file:///{n}")
            except pictor_kiln.ForkedPool:
                return "refused"

        own = None

        def make_own_pool():
            global own
            own = pictor_kiln.Pool(1, command=WORKER, timeout=30)
            multiprocessing.util.Finalize(own, own.close, exitpriority=10)

        def with_own_pool(n):
            return own.render(url=f"file:///{n}")["notice"]["payload"] != b""

        context = multiprocessing.get_context("fork")
        with context.Pool(2) as processes:
            print("parent's pool:", processes.map(with_parents_pool, range(4), chunksize=1))
        with context.Pool(2, initializer=make_own_pool) as processes:
            print("own pool:", processes.map(with_own_pool, range(4), chunksize=1))
        pool.close()
    """)
    assert "parent's pool: ['refused', 'refused', 'refused', 'refused']" in out
    assert "own pool: [True, True, True, True]" in out


@pytest.mark.parametrize("closing", [
    "pool.close()",
    "while True: pool.close()",
], ids=["close", "close-in-a-loop"])
def test_exit_while_a_daemon_thread_closes_the_pool(fake_worker, closing):
    # Ten runs each: the abort this guards against came in some runs only.
    scenario = f"""
        pool = pictor_kiln.Pool(2, command=WORKER, timeout=30)
        futures = [pool.submit(url=f"file:///slow/{{n}}") for n in range(4)]
        inside = threading.Event()

        def close():
            inside.set()
            {closing}

        threading.Thread(target=close, daemon=True).start()
        inside.wait()
    """
    for _ in range(10):
        run_alone(fake_worker, scenario)


def test_a_script_that_ends_without_closing_finishes_its_requests(fake_worker):
    out = run_alone(fake_worker, """
        pool = pictor_kiln.Pool(2, command=WORKER, timeout=30)
        def report(future):
            print("finished" if future.exception() is None else future.exception(), flush=True)
        for n in range(6):
            pool.submit(url=f"file:///slow/{n}").add_done_callback(report)
    """)
    assert out.count("finished") == 6, out
