"""Pool: worker processes behind concurrent.futures, over the C++ client's pool."""

from __future__ import annotations

import asyncio
import atexit
import collections
import math
import os
import sys
import threading
import weakref
from concurrent.futures import Future, InvalidStateError
from typing import Any, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Union

from . import _core
from ._errors import CoreError, ShutDown, from_core
from ._requests import plain_request

Request = Dict[str, Any]
Reply = Dict[str, Any]
PathLike = Union[str, "os.PathLike[str]"]

# The worker, its rendering library and GLSL folder, installed with the package.
_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_worker",
                       "pictor-kiln.exe" if sys.platform == "win32" else "pictor-kiln")


def default_worker() -> str:
    """The path of the worker installed with this package."""
    return _WORKER


def _settle(future: "Future[Reply]", reply: Optional[Reply],
            error: Union[CoreError, BaseException, None]) -> None:
    # Called by the binding's completion thread, with the GIL, once per
    # request; `error` is an exception when the outcome could not be made
    # into Python.
    try:
        if error is None:
            future.set_result(reply)  # type: ignore[arg-type]
        elif isinstance(error, BaseException):
            future.set_exception(error)
        else:
            future.set_exception(from_core(error))
    except InvalidStateError:
        pass  # cancelled meanwhile: the outcome is Cancelled already


# The longest time-out the binding takes; the pool reads it, and anything
# too long for its clock, as no limit.
_NO_LIMIT_MS = 2**63 - 1


def _milliseconds(name: str, seconds: Optional[float]) -> Optional[int]:
    if seconds is None:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds or None, not {seconds!r}")
    if not seconds > 0:  # NaN too
        raise ValueError(f"{name} must be more than 0 seconds, not {seconds!r}")
    if math.isinf(seconds) or seconds >= _NO_LIMIT_MS / 1000:
        return _NO_LIMIT_MS
    return min(_NO_LIMIT_MS, max(1, math.ceil(seconds * 1000)))


def _command(worker: Optional[PathLike], command: Optional[Sequence[str]]) -> List[str]:
    if worker is not None and command is not None:
        raise ValueError("give worker= or command=, not both")
    if command is None:
        return [os.fspath(worker) if worker is not None else default_worker()]
    if isinstance(command, (str, bytes)) or not all(isinstance(part, str) for part in command):
        raise TypeError(f"command must be a list of str, not {command!r}")
    if not command:
        raise ValueError("command must name a program")
    return list(command)


def _request_of(request: Optional[Request], fields: Dict[str, Any]) -> Any:
    if request is None:
        return fields
    if fields:
        raise TypeError("give a request dict or its fields as keyword arguments, not both")
    return request


class _RequestFuture(Future):  # type: ignore[type-arg]
    """A Future whose cancel() also cancels its request in the pool."""

    ticket: Optional[_core.Ticket] = None

    def cancel(self) -> bool:
        cancelled = super().cancel()
        if cancelled and self.ticket is not None:
            self.ticket.cancel()
        return cancelled


_live_pools: "weakref.WeakSet[Pool]" = weakref.WeakSet()
_live_pools_lock = threading.Lock()


@atexit.register
def _terminate_live_pools() -> None:
    # Workers end with the interpreter, and the completion threads before it.
    with _live_pools_lock:
        pools = list(_live_pools)
    for pool in pools:
        pool.terminate()
    # A pool dropped in one of its own done-callbacks ends on its completion
    # thread, which must not be halfway through when the interpreter ends.
    _core.wait_for_dropped_pools()


class Pool:
    """A pool of worker processes.

    ``workers`` is how many run (default: one per processor); each holds up
    to ``pipeline_depth`` requests at once. ``timeout`` is the default time a
    worker may work on a request, from when it turns to it to the reply; the
    wait for a worker does not count (None or ``float("inf")``: no limit).
    ``queue_timeout`` bounds that wait instead, failing a request with
    QueueTimedOut (None: no bound). A request whose worker dies or
    misbehaves is tried ``retries`` more times on fresh workers. ``worker`` is the path of a worker
    executable (default: the one installed with this package), ``command`` a
    whole command line instead, such as ``["ssh", "-T", "render1",
    "/usr/lib/pictor-kiln/pictor-kiln"]``.

    Every method may be called from any thread. Used as a context manager,
    the pool is closed at the end of the block (terminated if the block
    raised).
    """

    def __init__(
        self,
        workers: Optional[int] = None,
        *,
        timeout: Optional[float] = None,
        retries: int = 1,
        worker: Optional[PathLike] = None,
        command: Optional[Sequence[str]] = None,
        pipeline_depth: Optional[int] = None,
        queue_timeout: Optional[float] = None,
    ) -> None:
        for name, value in (("workers", workers), ("pipeline_depth", pipeline_depth)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
                raise TypeError(f"{name} must be an int or None, not {value!r}")
        if isinstance(retries, bool) or not isinstance(retries, int):
            raise TypeError(f"retries must be an int, not {retries!r}")
        if workers is not None and workers < 1:
            raise ValueError(f"workers must be at least 1 (None: one per processor), not {workers}")
        if pipeline_depth is not None and pipeline_depth < 0:
            raise ValueError(f"pipeline_depth must be at least 1, not {pipeline_depth}")
        self._timeout = _milliseconds("timeout", timeout)
        self._core = _core.Pool(_command(worker, command), workers or 0, retries, pipeline_depth,
                                _milliseconds("queue_timeout", queue_timeout), _settle)
        with _live_pools_lock:
            _live_pools.add(self)

    @property
    def size(self) -> int:
        """The number of workers."""
        return self._core.size

    def submit(self, request: Optional[Request] = None, /, *, timeout: Optional[float] = None,
               **fields: Any) -> "Future[Reply]":
        """Queues one request (a dict, or its fields as keyword arguments)
        and returns the Future of its reply. Cancelling the Future cancels
        the request. Raises ValueError for a bad request."""
        plain = plain_request(_request_of(request, fields))
        milliseconds = self._timeout if timeout is None else _milliseconds("timeout", timeout)
        future = _RequestFuture()
        future.ticket = self._core.submit(plain, milliseconds, future)
        if future.ticket is None:
            future.set_exception(ShutDown("the pool is closed", kind="ShutDown"))
        return future

    def render(self, request: Optional[Request] = None, /, *, timeout: Optional[float] = None,
               **fields: Any) -> Reply:
        """Sends one request and waits for its reply (Ctrl-C cancels it)."""
        plain = plain_request(_request_of(request, fields))
        milliseconds = self._timeout if timeout is None else _milliseconds("timeout", timeout)
        reply, error = self._core.render(plain, milliseconds)
        if error is not None:
            raise from_core(error)
        assert reply is not None
        return reply

    async def render_async(self, request: Optional[Request] = None, /, *,
                           timeout: Optional[float] = None, **fields: Any) -> Reply:
        """render() for asyncio; cancelling the awaiting task cancels the request."""
        return await asyncio.wrap_future(self.submit(request, timeout=timeout, **fields))

    def map(self, requests: Iterable[Request], *, timeout: Optional[float] = None) -> Iterator[Reply]:
        """Yields the replies to `requests` in their order, keeping a few
        more requests in flight than the workers hold. The first failure is
        raised where its reply would have been; the requests still in flight
        are then cancelled, as they are when the iterator is dropped."""
        window = 2 * self.size * self._core.pipeline_depth
        pending: Deque["Future[Reply]"] = collections.deque()
        try:
            for request in requests:
                pending.append(self.submit(request, timeout=timeout))
                if len(pending) >= window:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()

    def close(self) -> None:
        """Stops taking requests, lets the workers finish those submitted,
        and ends them. Idempotent."""
        self._core.drain()

    def terminate(self) -> None:
        """Stops taking requests, fails those not answered yet with
        ShutDown, and ends the workers. Idempotent."""
        self._core.shutdown()

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is None:
            self.close()
        else:
            self.terminate()

    def __repr__(self) -> str:
        return f"<pictor_kiln.Pool of {self.size} workers>"
