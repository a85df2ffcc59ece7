"""The Python parent of examples/python, run against the worker of this build.

    parent_example_test.py --worker PATH --protoc PATH --proto FILE --example-dir DIR \
                           [unittest arguments]

The message classes are generated with protoc into a temporary folder when
the tests start, as a parent project would generate them at its build.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

ARGS = None
GENERATED = None
kiln_worker = None  # the example module, imported once the classes exist
pictor_kiln_pb2 = None

REPLY_BODY = bytes.fromhex("0a 02 0a 00")
STARTED = "[pictor-kiln] Started...."
WAITING = "[pictor-kiln] Waiting for a request...."
HANDLING = "[pictor-kiln] Handling request: "
END_OF_INPUT = "Error: IO(Kind(UnexpectedEof))"
# A safety net only: a worker still busy after this long is killed, which
# fails the test with the worker's end instead of hanging it.
WATCHDOG_SECONDS = 120


def setUpModule():
    global GENERATED, kiln_worker, pictor_kiln_pb2
    GENERATED = tempfile.mkdtemp(prefix="kiln-python-")
    # Runs even when the set-up fails half way.
    unittest.addModuleCleanup(shutil.rmtree, GENERATED, ignore_errors=True)
    proto = os.path.abspath(ARGS.proto)
    subprocess.run(
        [ARGS.protoc, "-I", os.path.dirname(proto), f"--python_out={GENERATED}", proto],
        check=True,
    )
    sys.path[:0] = [GENERATED, ARGS.example_dir]
    import kiln_worker as example
    import pictor_kiln_pb2 as messages

    kiln_worker, pictor_kiln_pb2 = example, messages


def handling_line(url, transformation="None"):
    return f'{HANDLING}Request {{ url: "{url}", transformation: {transformation} }}'


class WorkerTest(unittest.TestCase):
    """Starts workers that a watchdog ends, and checks that each test leaves
    neither a process nor a thread behind."""

    def start(self, command=None, **options):
        worker = kiln_worker.Worker(command or ARGS.worker, **options)
        self.addCleanup(worker.__exit__, None, None, None)
        watchdog = threading.Timer(WATCHDOG_SECONDS, worker.kill)
        watchdog.start()
        self.addCleanup(watchdog.join)
        self.addCleanup(watchdog.cancel)
        return worker

    def setUp(self):
        # Cleanups run last registered first: this check runs after every
        # worker of the test has been ended.
        self.addCleanup(self.assert_nothing_left)

    def assert_nothing_left(self):
        try:
            left = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            left = None  # no child at all, running or unreaped
        self.assertIsNone(left, "a child process was left running or unreaped")
        self.assertEqual(threading.enumerate(), [threading.main_thread()])


class Conversation(WorkerTest):
    def test_requests_are_answered_and_logged_between_the_two_lines(self):
        log = []
        worker = self.start(on_log=log.append)
        requests = [
            pictor_kiln_pb2.Request(url="file:///photos/cat.jpg"),
            pictor_kiln_pb2.Request(
                url="file:///photos/dog.png",
                transformation=pictor_kiln_pb2.Transformation(
                    effects=[pictor_kiln_pb2.Effect()], rotation=90, flip_mode=-1
                ),
            ),
            pictor_kiln_pb2.Request(),
        ]
        replies = [worker.request(request) for request in requests]
        log_tail = worker.close()  # checks the destructor line and status 1

        self.assertEqual([reply.SerializeToString() for reply in replies], [REPLY_BODY] * 3)
        self.assertEqual(log_tail[-1], END_OF_INPUT)
        self.assertEqual(log[0], STARTED)
        self.assertTrue(log[1].startswith('[pictor-kiln] Resource Path: "'), log[1])
        transformation = (
            "Some(Transformation { effects: [Effect], position: 0.0, rotation: 90.0, "
            "insets_top: 0.0, insets_left: 0.0, insets_right: 0.0, insets_bottom: 0.0, "
            "flip_mode: -1 })"
        )
        self.assertEqual(
            log[2:],
            [
                WAITING,
                handling_line("file:///photos/cat.jpg"),
                WAITING,
                handling_line("file:///photos/dog.png", transformation),
                WAITING,
                handling_line(""),
                WAITING,
                END_OF_INPUT,
            ],
        )

    def test_lines_ending_in_cr_lf_are_read_as_on_windows(self):
        crlf_worker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crlf_worker.py")
        worker = self.start([sys.executable, crlf_worker])
        reply = worker.request(pictor_kiln_pb2.Request(url="file:///a.png"))
        self.assertEqual(reply.SerializeToString(), REPLY_BODY)
        self.assertEqual(worker.close()[-1], END_OF_INPUT)

    def test_the_example_runs_as_a_program(self):
        environment = dict(os.environ, PYTHONPATH=GENERATED)
        example = os.path.join(ARGS.example_dir, "kiln_worker.py")
        run = subprocess.run(
            [sys.executable, example, ARGS.worker],
            env=environment,
            capture_output=True,
            text=True,
            timeout=WATCHDOG_SECONDS,
        )
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(
            run.stdout.splitlines(), ["reply: 0a 02 0a 00"] * 5 + [f"ended: {END_OF_INPUT}"]
        )
        self.assertEqual(run.stderr.count(f"log: {HANDLING}"), 5, run.stderr)
        self.assertIn("rotation: 90.0", run.stderr)


class LongUrl(WorkerTest):
    def test_url_of_8_mib_is_answered_and_logged_in_full(self):
        # Its log line is far larger than a pipe holds: only a parent that
        # reads standard error while it waits for the reply gets one.
        url = "file:///" + "long/" * (8 * 1024 * 1024 // 5)
        handled = []
        worker = self.start(on_log=lambda line: line.startswith(HANDLING) and handled.append(line))
        first = worker.request(pictor_kiln_pb2.Request(url=url))
        second = worker.request(pictor_kiln_pb2.Request(url="file:///short.png"))
        worker.close()

        self.assertEqual([first.SerializeToString(), second.SerializeToString()], [REPLY_BODY] * 2)
        self.assertEqual(len(handled), 2)
        self.assertTrue(handled[0] == handling_line(url), "the long url is not logged in full")
        self.assertEqual(handled[1], handling_line("file:///short.png"))


class Pipelined(WorkerTest):
    def test_batch_written_ahead_is_answered_in_order(self):
        # More replies than the reply pipe holds, and more log than the log
        # pipe holds, while requests are still being written.
        count = 20000
        urls = [f"file:///batch/{n}.jpg" for n in range(count)]
        handled = []
        worker = self.start(on_log=lambda line: line.startswith(HANDLING) and handled.append(line))
        replies = worker.request_all(pictor_kiln_pb2.Request(url=url) for url in urls)
        after = worker.request(pictor_kiln_pb2.Request(url="file:///after.jpg"))
        worker.close()

        self.assertEqual(len(replies), count)
        self.assertTrue(all(reply.SerializeToString() == REPLY_BODY for reply in replies))
        self.assertEqual(after.SerializeToString(), REPLY_BODY)
        # Replies are all alike; the log shows the order in which they were made.
        self.assertTrue(handled == [handling_line(url) for url in urls + ["file:///after.jpg"]])


class WorkerEnds(WorkerTest):
    """A worker that ends while a reply is due is an error carrying its exit
    status and last log lines, never a hang and never a reply."""

    def test_ends_while_a_reply_is_due(self):
        def malformed(worker):
            worker.send_body(b"\xff\xff")

        def killed(worker):
            worker.send(pictor_kiln_pb2.Request(url="file:///a.png"))
            worker.receive()
            os.kill(worker.pid, signal.SIGKILL)

        cases = [
            # what, status, a log line, what the parent noticed
            (malformed, 101, 'malformed request: DecodeError { description: "invalid varint", '
             'stack: [] }', "the worker ended while a reply was due"),
            (killed, -signal.SIGKILL, WAITING, "reply cut short"),
        ]
        for act, status, log_line, noticed in cases:
            with self.subTest(act.__name__):
                worker = self.start()
                act(worker)
                with self.assertRaises(kiln_worker.WorkerError) as raised:
                    worker.receive()
                self.assertEqual(raised.exception.status, status)
                self.assertIn(log_line, raised.exception.log_tail)
                self.assertTrue(str(raised.exception).startswith(noticed), str(raised.exception))

    def test_a_request_to_a_dead_worker_fails_with_its_status(self):
        worker = self.start()
        os.kill(worker.pid, signal.SIGKILL)
        with self.assertRaises(kiln_worker.WorkerError) as raised:
            # The first write may still fit into the pipe; the reply cannot come.
            worker.request(pictor_kiln_pb2.Request(url="file:///" + "x" * 1024 * 1024))
        self.assertEqual(raised.exception.status, -signal.SIGKILL)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", required=True)
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--proto", required=True)
    parser.add_argument("--example-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.worker, ARGS.example_dir = os.path.abspath(ARGS.worker), os.path.abspath(ARGS.example_dir)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
