"""The exceptions a request can end with, all under one base class."""

from __future__ import annotations

from typing import Optional, Sequence, Tuple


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


class ShutDown(Error):
    """The pool was closed or terminated before the request was answered."""


_BY_KIND = {
    "TimedOut": TimedOut,
    "QueueTimedOut": QueueTimedOut,
    "StartFailed": StartFailed,
    "Cancelled": Cancelled,
    "ShutDown": ShutDown,
}

# What the binding hands over for a failed request.
CoreError = Tuple[str, str, Optional[int], Sequence[str]]


def from_core(error: CoreError) -> Error:
    """The exception for the client library's error (kind, message, exit
    status, last log lines); every other kind is a worker failure."""
    kind, message, exit_status, log_lines = error
    cls = _BY_KIND.get(kind, WorkerFailed)
    return cls(message, kind=kind, exit_status=exit_status, log_lines=log_lines)

# Shown as the package's, where users import them from.
for _cls in (Error, TimedOut, QueueTimedOut, WorkerFailed, StartFailed, Cancelled, ShutDown):
    _cls.__module__ = "pictor_kiln"
