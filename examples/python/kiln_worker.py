"""A parent for the pictor-kiln worker, in plain Python.

Starts the worker, sends it requests, reads its replies and ends it, doing
what docs/protocol.md asks of every parent:

- packets are an 8-byte little-endian length and a protobuf body;
- standard output opens with the renderer's constructor line and closes with
  its destructor line, neither of them framed;
- standard error is read all the time, by a thread of its own, or the worker
  blocks as soon as the pipe holds a few log lines too many;
- the worker's end is judged by its exit status and its last log line.

The message classes are generated from proto/pictor_kiln.proto with Debian's
protobuf-compiler and used with python3-protobuf, which serves Debian's own
interpreter (/usr/bin/python3), not one that comes first on PATH from pyenv
or a virtual environment:

    mkdir -p build/python && protoc -I proto --python_out=build/python proto/pictor_kiln.proto
    PYTHONPATH=build/python /usr/bin/python3 examples/python/kiln_worker.py build/bin/pictor-kiln

This file shows the protocol for parents in any language. A Python program
that renders thumbnails uses the pictor_kiln package instead (python/README.md),
which needs neither protoc nor protobuf.
"""

import collections
import struct
import subprocess
import sys
import threading

try:
    from google.protobuf.message import DecodeError

    import pictor_kiln_pb2
except ImportError as missing:
    sys.exit(f"{missing}: this example needs python3-protobuf with /usr/bin/python3 and the "
             "classes protoc generates (see the top of this file); the pictor_kiln package "
             "needs neither")

HEADER = struct.Struct("<Q")
CONSTRUCTOR_LINE = b"ThumbnailRenderer constructor called"
DESTRUCTOR_LINE = b"ThumbnailRenderer destructor called"
# How the worker reports the normal end of its input.
END_OF_INPUT_LINE = "Error: IO(Kind(UnexpectedEof))"
# Replies are a few bytes; a longer length means the stream is not what the
# parent thinks it is, and is not worth allocating for.
LONGEST_REPLY = 1 << 20
# How long a worker whose output has ended may take to exit before it is
# killed: it releases its renderer and joins its threads first.
ENDING_GRACE_SECONDS = 10


class WorkerError(Exception):
    """The worker ended, or broke the protocol, where it should have gone on.

    `status` is its exit status as subprocess gives it (negative: ended by
    that signal); `log_tail` holds its last lines on standard error, where
    the reason usually is.
    """

    def __init__(self, what, status, log_tail):
        last = log_tail[-1] if log_tail else "(nothing)"
        super().__init__(f"{what}; exit status {status}; last log line: {last}")
        self.status = status
        self.log_tail = log_tail


class Worker:
    """One worker process and its three pipes.

    `command` is the worker's path, or a whole command line as a list when
    the worker is started through another program (a wrapper script, ssh):
    the protocol needs nothing but the standard streams.

    Requests and replies belong to one thread at a time (request_all uses a
    second one internally); kill() may be called from any thread. on_log, if
    given, is called with every log line (text, without its line feed) on
    the thread that drains standard error.
    """

    def __init__(self, command, on_log=None, log_lines_kept=50):
        if isinstance(command, (str, bytes)) or hasattr(command, "__fspath__"):
            command = [command]
        self._process = subprocess.Popen(
            command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self._on_log = on_log
        self._log_tail = collections.deque(maxlen=log_lines_kept)
        self._drain = threading.Thread(target=self._drain_log, name="kiln-log", daemon=True)
        self._drain.start()
        self._expect_line(CONSTRUCTOR_LINE)

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        # Whatever went wrong, no worker outlives its parent's use of it.
        if self._process.poll() is None:
            self.kill()

    @property
    def pid(self):
        return self._process.pid

    def request(self, request):
        """Sends one Request and returns its Response."""
        self.send(request)
        return self.receive()

    def request_all(self, requests):
        """Sends every Request at once and returns the Responses, in order.

        The requests are written ahead by a second thread while this one
        reads the replies: a parent that wrote them all before reading would
        block once the reply pipe is full, and so would the worker.
        """
        requests = list(requests)

        def write_all():
            try:
                for request in requests:
                    self.send(request)
            except WorkerError:
                pass  # the reader meets the same end and reports it

        writer = threading.Thread(target=write_all, name="kiln-requests")
        writer.start()
        try:
            return [self.receive() for _ in requests]
        except BaseException:
            # Frees a writer blocked on a worker that no longer reads.
            self.kill()
            raise
        finally:
            writer.join()

    def send(self, request):
        """Writes one Request packet."""
        self.send_body(request.SerializeToString())

    def send_body(self, body):
        """Writes one packet with `body` as it is, a Request or not."""
        try:
            self._process.stdin.write(HEADER.pack(len(body)))
            self._process.stdin.write(body)
            self._process.stdin.flush()
        except (BrokenPipeError, ValueError):
            # ValueError: another thread has closed the pipe (kill).
            self._fail("the worker stopped reading requests", ending=True)

    def receive(self):
        """Reads the next reply packet and returns it as a Response."""
        header = self._process.stdout.read(HEADER.size)
        if header == DESTRUCTOR_LINE[: HEADER.size]:
            # The renderer is gone: the worker is ending instead of replying.
            self._fail("the worker ended while a reply was due", ending=True)
        if len(header) < HEADER.size:
            self._fail("reply cut short", ending=True)
        (length,) = HEADER.unpack(header)
        if length > LONGEST_REPLY:
            self._fail(f"reply header announces {length} bytes", ending=False)
        body = self._process.stdout.read(length)
        if len(body) < length:
            self._fail("reply cut short", ending=True)
        try:
            return pictor_kiln_pb2.Response.FromString(body)
        except DecodeError:
            self._fail("reply does not decode as a Response", ending=False)

    def close(self):
        """Ends the worker the normal way: by ending its input.

        Returns the log's last lines. Raises WorkerError unless the worker
        wrote its destructor line, nothing more, and ended with status 1 and
        the end-of-input line.
        """
        self._process.stdin.close()
        self._expect_line(DESTRUCTOR_LINE)
        if self._process.stdout.read(1):
            self._fail("output after the destructor line", ending=False)
        status = self._wait()
        log_tail = list(self._log_tail)
        if status != 1 or not log_tail or log_tail[-1] != END_OF_INPUT_LINE:
            raise WorkerError("the worker did not end at the end of its input", status, log_tail)
        return log_tail

    def kill(self):
        """Ends the worker at once and waits for it."""
        self._process.kill()
        self._wait()

    def _expect_line(self, expected):
        # LF on Linux, CR LF on Windows.
        line = self._process.stdout.readline(len(expected) + 2)
        if line.rstrip(b"\r\n") != expected or not line.endswith(b"\n"):
            what = f"expected {expected.decode()!r} on standard output, got {line!r}"
            self._fail(what, ending=not line)

    def _fail(self, what, ending):
        # The reason is in the exit status and the last log lines: wait for
        # both before raising. A worker that is ending (its standard output
        # has ended) gets a moment to exit on its own, since the status says
        # why; one that is still talking nonsense is stopped at once.
        if ending:
            try:
                self._process.wait(timeout=ENDING_GRACE_SECONDS)
            except subprocess.TimeoutExpired:
                pass
        if self._process.poll() is None:
            self._process.kill()
        raise WorkerError(what, self._wait(), list(self._log_tail))

    def _wait(self):
        status = self._process.wait()
        self._drain.join()
        for pipe in (self._process.stdin, self._process.stdout):
            try:
                pipe.close()
            except (BrokenPipeError, ValueError):
                pass
        return status

    def _drain_log(self):
        # Ends when the worker has ended and its standard error with it.
        for raw in self._process.stderr:
            line = raw.rstrip(b"\n").decode("utf-8", errors="replace")
            self._log_tail.append(line)
            if self._on_log is not None:
                self._on_log(line)
        self._process.stderr.close()


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} PATH_TO_WORKER", file=sys.stderr)
        return 2
    Request = pictor_kiln_pb2.Request
    # Log lines come on the draining thread, so they go to standard error
    # here, apart from the replies.
    show_log = lambda line: print("log:", line, file=sys.stderr)  # noqa: E731
    with Worker(argv[1], on_log=show_log) as worker:
        replies = [
            worker.request(Request(url="file:///photos/cat.jpg")),
            worker.request(
                Request(
                    url="file:///photos/dog.png",
                    transformation=pictor_kiln_pb2.Transformation(rotation=90, flip_mode=1),
                )
            ),
        ]
        replies += worker.request_all(Request(url=f"file:///photos/{n}.jpg") for n in range(3))
        log_tail = worker.close()
    for reply in replies:
        print("reply:", reply.SerializeToString().hex(" "))
    print("ended:", log_tail[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
