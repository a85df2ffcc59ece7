"""The exceptions a request can end with, all under one base class."""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence, Tuple


class Error(Exception):
    """A request got no reply.

    ``exit_status`` is how the worker that held it ended, as ``subprocess``
    gives it (negative: ended by that signal), or None when no worker ended
    over it; ``log_lines`` are that worker's last lines on standard error,
    where the reason usually is; ``kind`` is the client library's name for
    the failure ("Exited", "TimedOut", ...).
    """

    def __init__(
        self,
        message: str,
        *,
        kind: str = "",
        exit_status: Optional[int] = None,
        log_lines: Sequence[str] = (),
    ) -> None:
        super().__init__(message)
        self.message = message
        self.kind = kind
        self.exit_status = exit_status
        self.log_lines = list(log_lines)
        # The request's position among those map() and its kin were given.
        self.request_index: Optional[int] = None

    def __str__(self) -> str:
        if self.exit_status is None:
            return self.message
        return f"{self.message} (exit status {self.exit_status})"


class TimedOut(Error):
    """No reply within the request's time-out, counted while a worker
    worked on it; that worker was killed."""


class QueueTimedOut(TimedOut):
    """No worker took the request within the pool's ``queue_timeout``; no
    worker was harmed. A TimedOut too, for code that treats both alike."""


class WorkerFailed(Error):
    """The worker died or broke the protocol while the request was due, on
    every attempt the pool's ``retries`` allowed."""


class StartFailed(Error):
    """No worker could be started for the request (wrong path, not
    executable, ended before it was ready)."""


class Cancelled(Error):
    """The request was cancelled before its reply came."""


class ShutDown(Error, RuntimeError):
    """The pool was closed or terminated before the request was answered, or
    was shut down when it was submitted (a RuntimeError too, as an
    Executor's submit() raises after shutdown())."""


class ForkedPool(Error, RuntimeError):
    """The pool was made by the process this one was forked from: its
    threads and workers are that process's, and only it can use the pool.
    Make a pool in the child instead (for multiprocessing, in the worker's
    initializer). Requests submitted before the fork fail with it in the
    child; in the parent they go on."""


_BY_KIND = {
    "TimedOut": TimedOut,
    "QueueTimedOut": QueueTimedOut,
    "StartFailed": StartFailed,
    "Cancelled": Cancelled,
    "ShutDown": ShutDown,
}

# What the binding hands over for a failed request.
CoreError = Tuple[str, str, Optional[int], Sequence[str]]


def outcome_failed(error: BaseException) -> Error:
    """The Error for an outcome that could not be made into Python."""
    failure = Error(f"the outcome could not be read: {error!r}", kind="Internal")
    failure.__cause__ = error
    return failure


def at_index(error: BaseException, index: int) -> BaseException:
    """The failure of request `index` among many, saying which it was: an
    Error of the same class, or the ValueError of a bad request."""
    if isinstance(error, Error):
        same = type(error)(f"request {index}: {error.message}", kind=error.kind,
                           exit_status=error.exit_status, log_lines=error.log_lines)
        same.request_index = index
        same.__cause__ = error
        return same
    placed = type(error)(f"request {index}: {error}")
    placed.__cause__ = error
    return placed


def error_object(error: BaseException, index: int) -> Dict[str, Any]:
    """The failure of request `index` as kiln-send prints it:
    {"error": {"request", "kind", "message", "exit_status" or "signal",
    "log"}}, kind InvalidRequest for a request that is not one."""
    fields: Dict[str, Any] = {"request": index}
    if isinstance(error, Error):
        fields["kind"] = error.kind or type(error).__name__
        fields["message"] = error.message
        if error.exit_status is not None:
            if error.exit_status < 0:
                fields["signal"] = -error.exit_status
            else:
                fields["exit_status"] = error.exit_status
        if error.log_lines:
            fields["log"] = list(error.log_lines)
    else:
        fields["kind"] = "InvalidRequest" if isinstance(error, (ValueError, TypeError)) \
            else type(error).__name__
        fields["message"] = str(error)
    return {"error": fields}


def from_core(error: CoreError) -> Error:
    """The exception for the client library's error (kind, message, exit
    status, last log lines); every other kind is a worker failure."""
    kind, message, exit_status, log_lines = error
    cls = _BY_KIND.get(kind, WorkerFailed)
    return cls(message, kind=kind, exit_status=exit_status, log_lines=log_lines)

# Shown as the package's, where users import them from.
for _cls in (Error, TimedOut, QueueTimedOut, WorkerFailed, StartFailed, Cancelled, ShutDown,
             ForkedPool):
    _cls.__module__ = "pictor_kiln"
