"""Pool: worker processes behind concurrent.futures, over the C++ client's pool."""

from __future__ import annotations

import asyncio
import atexit
import collections
import logging
import math
import os
import sys
import threading
import time
import weakref
from concurrent.futures import Future, InvalidStateError
from concurrent.futures._base import FINISHED as _FINISHED
from typing import (Any, AsyncIterator, Callable, Deque, Dict, Generic, Iterable, Iterator, List,
                    Optional, Sequence, Tuple, TypeVar, Union)

from . import _core
from ._batch import Batch, Sender, ordered, unordered
from ._errors import (CoreError, Error, ForkedPool, ShutDown, at_index, from_core,
                      outcome_failed)
from ._stats import PoolStats
from ._types import Reply, Request

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A request's place in map() and its kin: its Future, or why it was not sent.
_Entry = Union["Future[Reply]", BaseException]

# The worker, its rendering library and GLSL folder, installed with the package.
_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_worker",
                       "pictor-kiln.exe" if sys.platform == "win32" else "pictor-kiln")

_worker_log = logging.getLogger("pictor_kiln.worker")
_pool_log = logging.getLogger("pictor_kiln.pool")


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
            future.set_exception(outcome_failed(error))
        else:
            future.set_exception(from_core(error))
    except InvalidStateError:
        pass  # cancelled meanwhile: the outcome is Cancelled already


def _log_worker_line(slot: int, pid: int, line: str) -> None:
    # On the pool's threads, with the GIL.
    _worker_log.debug("worker %d (pid %d): %s", slot, pid, line,
                      extra={"worker_slot": slot, "worker_pid": pid})


# How each PoolEvent of the client library is logged: its level, and what
# happened to the worker (or to a request it held).
_EVENT_LOGGING = {
    "WorkerStarted": (logging.INFO, "started"),
    "WorkerRestarted": (logging.INFO, "restarted"),
    "WorkerLost": (logging.INFO, "lost"),
    "WorkerKilled": (logging.WARNING, "killed"),
    "RequestRetried": (logging.WARNING, "lost; a request it held goes to another worker"),
    "WorkerEnded": (logging.DEBUG, "ended"),
    "WorkerRecycled": (logging.INFO, "recycled"),
}


def _log_pool_event(kind: str, slot: int, pid: int, message: str) -> None:
    # On the pool's threads, with the GIL.
    level, what = _EVENT_LOGGING.get(kind, (logging.WARNING, kind))
    if kind in ("WorkerStarted", "WorkerRestarted") and message:
        level = logging.WARNING  # best-effort confinement went without a layer
    _pool_log.log(level, "worker %d (pid %d) %s%s", slot, pid, what,
                  f": {message}" if message else "",
                  extra={"worker_slot": slot, "worker_pid": pid, "pool_event": kind})


# The least chunk map() sends at once, whatever the pool's size: a chunk's
# wait and take cost the same for a few requests as for many.
_MIN_CHUNK = 64

# How many requests submit_many() reads before it queues them: the workers
# start on the first chunk while the rest are read.
_SUBMIT_CHUNK = 256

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


def _program_path(part: Any) -> bytes:
    # Bytes as the system takes them: a str goes through the file system
    # encoding (surrogateescape), so a path listed from a folder of another
    # encoding still names its file.
    if not isinstance(part, (str, bytes, os.PathLike)):
        raise TypeError(f"a command's parts are str, bytes or os.PathLike, not {part!r}")
    return os.fsencode(part)


def _command(worker: Optional[PathLike], command: Optional[Sequence[PathLike]]) -> List[bytes]:
    if worker is not None and command is not None:
        raise ValueError("give worker= or command=, not both")
    if command is None:
        return [_program_path(worker if worker is not None else default_worker())]
    if isinstance(command, (str, bytes, os.PathLike)):
        raise TypeError(f"command must be a list of its parts, not {command!r}")
    parts = [_program_path(part) for part in command]
    if not parts:
        raise ValueError("command must name a program")
    return parts


def _request_of(request: Optional[Request], fields: Dict[str, Any]) -> Any:
    if request is None:
        return fields
    if fields:
        raise TypeError("give a request dict or its fields as keyword arguments, not both")
    return request


def _confinement_mode(confine: Union[bool, str]) -> str:
    if confine is True:
        return "strict"
    if confine is False:
        return "off"
    if confine in ("strict", "best-effort", "off"):
        return confine
    raise ValueError(f'confine must be True, False, "strict", "best-effort" or "off", '
                     f'not {confine!r}')


def _paths(name: str, paths: Sequence[PathLike]) -> Sequence[PathLike]:
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError(f"{name} must be a sequence of paths, not one path: {paths!r}")
    return paths


def _count(name: str, value: Optional[int], least: int) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int or None, not {value!r}")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, not {value}")
    return value


_T = TypeVar("_T")


class _MadeOnFirstUse(Generic[_T]):
    """An attribute made on first use and then kept in the instance's own
    dict (where it hides this descriptor): two threads that meet here get
    the same one."""

    def __init__(self, make: Callable[[], _T]) -> None:
        self._make = make
        self._name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self._name = name

    def __get__(self, instance: Any, owner: Optional[type] = None) -> _T:
        if instance is None:
            return self  # type: ignore[return-value]
        made: _T = instance.__dict__.setdefault(self._name, self._make())
        return made


# What Future.__init__ sets. The binding makes a _RequestFuture without it,
# setting the state itself, and gives a reply to a Future with no Condition
# yet without taking a lock: nothing can wait on a Future, or be called back
# by it, without making its Condition first (see python/src/lean_future.hpp).
_FUTURE_ATTRIBUTES = {"_condition", "_state", "_result", "_exception", "_waiters",
                      "_done_callbacks"}
# Another interpreter's Future may differ: then it is made and settled as usual.
_LEAN_FUTURES = set(vars(Future())) == _FUTURE_ATTRIBUTES


class _RequestFuture(Future):  # type: ignore[type-arg]
    """A Future whose cancel() also cancels its request in the pool."""

    # Set by the binding: the pool's requests, and this one's tag there.
    _requests: Optional[_core.PendingRequests] = None
    _tag: int = 0
    # Future's own, set by its __init__ or the binding.
    _state: str
    _result: Any
    _exception: Optional[BaseException]

    if _LEAN_FUTURES:
        _condition = _MadeOnFirstUse(threading.Condition)
        _waiters = _MadeOnFirstUse(list)
        _done_callbacks = _MadeOnFirstUse(list)

    def result(self, timeout: Optional[float] = None) -> Any:
        # A finished Future's state never changes again: no lock to read it.
        if self._state == _FINISHED and self._exception is None:
            return self._result
        return super().result(timeout)

    def cancel(self) -> bool:
        cancelled = super().cancel()
        if cancelled and self._requests is not None:
            self._requests.cancel(self._tag)
        return cancelled


_live_pools: "weakref.WeakSet[Pool]" = weakref.WeakSet()
_live_pools_lock = threading.Lock()


@atexit.register
def _end_live_pools() -> None:
    # As an Executor's: the requests of a pool left open are finished (or
    # failed, for a pool made with at_exit="terminate") before the
    # interpreter ends, and the workers ended.
    with _live_pools_lock:
        pools = list(_live_pools)
    for pool in pools:
        try:
            if pool._at_exit == "terminate":
                pool.terminate()
            else:
                pool.close()
        except Error:
            pass
    # Threads that waited in the pools (a daemon thread in close(), say) take
    # the GIL back now, while that is still safe.
    _core.wait_for_blocking_calls()
    # A pool dropped in one of its own done-callbacks ends on its completion
    # thread, which must not be halfway through when the interpreter ends.
    _core.wait_for_dropped_pools()


def _after_fork_in_child() -> None:
    # The parent's threads do not run here: its pools cannot be used, nor
    # ended, and the locks its threads held may stay locked.
    global _live_pools_lock
    _live_pools_lock = threading.Lock()
    _core.after_fork_in_child()
    pools = list(_live_pools)
    _live_pools.clear()
    for pool in pools:
        pool._abandon()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class Pool:
    """A pool of worker processes.

    ``workers`` is how many run (None or 0: one per processor this process
    may use, as its affinity mask and cgroup CPU quota allow); each holds up
    to ``pipeline_depth`` requests at once. ``timeout`` is the default
    time a worker may work on a request, from when it turns to it to the
    reply; the wait for a worker does not count (None or ``float("inf")``:
    no limit). ``queue_timeout`` bounds that wait instead, failing a request
    with QueueTimedOut (None: no bound). A request whose worker dies or
    misbehaves is tried ``retries`` more times on fresh workers. ``worker``
    is the path of a worker executable (default: the one installed with this
    package; str, bytes or os.PathLike), ``command`` a whole command line
    instead, such as ``["ssh", "-T", "render1",
    "/usr/lib/pictor-kiln/pictor-kiln"]``.

    ``start_timeout`` bounds a starting worker's first line, ``end_timeout``
    a worker's end once its input is closed, ``restart_delay`` and
    ``max_restart_delay`` the pause before replacing a worker that failed
    without answering (seconds; None: the client library's defaults);
    ``kept_log_lines`` is how many of a worker's last lines an error
    carries, ``max_reply_size`` the largest reply taken.

    Recycling replaces workers routinely (None: never): after
    ``max_requests_per_worker`` replies, after ``idle_timeout`` seconds with
    nothing to do (its replacement starts once there is work again), or
    once its resident size, read after replies, is above
    ``max_worker_memory`` bytes (Linux and Windows). Such a worker takes no
    more requests, finishes what it holds, and ends as at the pool's end; no
    request fails or is retried for it. ``stats().workers_recycled`` counts
    them.

    ``confine=True`` (or "strict") starts every worker confined: no
    network, read access only to its own folder, the system's libraries and
    the folders in ``allow_read`` (the roots of the inputs), writes only to
    a private TMPDIR, no signals to other processes, no capabilities, and a
    system call filter; a layer this system lacks fails the start with
    StartFailed naming it. "best-effort" starts with what can be applied,
    logs what was skipped and lists it in ``stats().confinement_skipped``.
    ``memory_limit`` (bytes of address space),
    ``max_open_files``, ``max_file_size`` (bytes) and ``max_processes``
    apply with or without it. See docs/confinement.md.

    Each line a worker writes on standard error goes to the logger
    ``pictor_kiln.worker`` at DEBUG, when that logger is enabled for DEBUG
    as the pool is made (otherwise they are only kept for errors), with
    the worker's pid; what happens to the workers (started, restarted,
    lost, killed for a time limit, recycled, a request retried) goes to the logger
    ``pictor_kiln.pool``.
    ``at_exit`` says what becomes of requests still pending when the
    interpreter exits with the pool open: "close" finishes them, as an
    Executor does; "terminate" fails them with ShutDown.

    Every method may be called from any thread. Used as a context manager,
    the pool is closed at the end of the block (terminated if the block
    raised). A pool belongs to the process that made it: in a forked child
    every use raises ForkedPool.
    """

    def __init__(
        self,
        workers: Optional[int] = None,
        *,
        timeout: Optional[float] = None,
        retries: int = 1,
        worker: Optional[PathLike] = None,
        command: Optional[Sequence[PathLike]] = None,
        pipeline_depth: Optional[int] = None,
        queue_timeout: Optional[float] = None,
        start_timeout: Optional[float] = None,
        end_timeout: Optional[float] = None,
        restart_delay: Optional[float] = None,
        max_restart_delay: Optional[float] = None,
        kept_log_lines: Optional[int] = None,
        max_reply_size: Optional[int] = None,
        confine: Union[bool, str] = False,
        allow_read: Sequence[PathLike] = (),
        memory_limit: Optional[int] = None,
        max_open_files: Optional[int] = None,
        max_file_size: Optional[int] = None,
        max_processes: Optional[int] = None,
        max_requests_per_worker: Optional[int] = None,
        idle_timeout: Optional[float] = None,
        max_worker_memory: Optional[int] = None,
        at_exit: str = "close",
    ) -> None:
        if isinstance(retries, bool) or not isinstance(retries, int):
            raise TypeError(f"retries must be an int, not {retries!r}")
        if at_exit not in ("close", "terminate"):
            raise ValueError(f'at_exit must be "close" or "terminate", not {at_exit!r}')
        self._timeout = _milliseconds("timeout", timeout)
        self._at_exit = at_exit
        self._shut_down = False
        self._forked = False
        log_line = _log_worker_line if _worker_log.isEnabledFor(logging.DEBUG) else None
        # Events are rare: every one is handed over while any may be logged.
        event = _log_pool_event if _pool_log.isEnabledFor(logging.WARNING) else None
        self._core = _core.Pool(
            _command(worker, command), _count("workers", workers, 0) or 0, retries,
            _count("pipeline_depth", pipeline_depth, 1), _settle, _RequestFuture, _LEAN_FUTURES,
            start_timeout_ms=_milliseconds("start_timeout", start_timeout),
            end_timeout_ms=_milliseconds("end_timeout", end_timeout),
            restart_delay_ms=_milliseconds("restart_delay", restart_delay),
            max_restart_delay_ms=_milliseconds("max_restart_delay", max_restart_delay),
            kept_log_lines=_count("kept_log_lines", kept_log_lines, 0),
            max_reply_size=_count("max_reply_size", max_reply_size, 1),
            queue_timeout_ms=_milliseconds("queue_timeout", queue_timeout),
            log_line=log_line, event=event, confine=_confinement_mode(confine),
            allow_read=[os.fsencode(path) for path in _paths("allow_read", allow_read)],
            memory_limit=_count("memory_limit", memory_limit, 1) or 0,
            max_open_files=_count("max_open_files", max_open_files, 1) or 0,
            max_file_size=_count("max_file_size", max_file_size, 1) or 0,
            max_processes=_count("max_processes", max_processes, 1) or 0,
            max_requests_per_worker=_count("max_requests_per_worker", max_requests_per_worker, 1),
            idle_timeout_ms=_milliseconds("idle_timeout", idle_timeout),
            max_worker_memory=_count("max_worker_memory", max_worker_memory, 1))
        with _live_pools_lock:
            _live_pools.add(self)

    @property
    def size(self) -> int:
        """The number of workers."""
        return self._core.size

    def stats(self) -> PoolStats:
        """What the pool holds and has done so far."""
        self._check_usable()
        return PoolStats.from_core(self._core.stats())

    def _check_usable(self) -> None:
        if self._forked:
            raise ForkedPool("this pool belongs to the process this one was forked from: "
                             "make a pool in this process instead", kind="ForkedPool")

    def _check_open(self) -> None:
        self._check_usable()
        if self._shut_down:
            raise ShutDown("cannot submit to a pool that was shut down", kind="ShutDown")

    def submit(self, request: Optional[Request] = None, /, *, timeout: Optional[float] = None,
               **fields: Any) -> "Future[Reply]":
        """Queues one request (a dict, or its fields as keyword arguments)
        and returns the Future of its reply. Cancelling the Future cancels
        the request. Raises ValueError for a bad request, and ShutDown (a
        RuntimeError) once the pool is shut down."""
        self._check_open()
        milliseconds = self._timeout if timeout is None else _milliseconds("timeout", timeout)
        future: Optional["Future[Reply]"] = self._core.submit(_request_of(request, fields),
                                                             milliseconds)
        if future is None:
            raise ShutDown("cannot submit to a pool that was shut down", kind="ShutDown")
        return future

    def render(self, request: Optional[Request] = None, /, *, timeout: Optional[float] = None,
               **fields: Any) -> Reply:
        """Sends one request and waits for its reply (Ctrl-C cancels it)."""
        self._check_open()
        milliseconds = self._timeout if timeout is None else _milliseconds("timeout", timeout)
        reply, error = self._core.render(
            _request_of(request, fields), milliseconds, threading.current_thread() is threading.main_thread())
        if error is not None:
            raise from_core(error)
        assert reply is not None
        return reply

    async def render_async(self, request: Optional[Request] = None, /, *,
                           timeout: Optional[float] = None, **fields: Any) -> Reply:
        """render() for asyncio; cancelling the awaiting task cancels the request."""
        return await asyncio.wrap_future(self.submit(request, timeout=timeout, **fields))

    def _chunk(self) -> int:
        # Enough to keep every worker's pipeline full with as many queued
        # behind it; map() and imap_unordered() send a chunk whenever one
        # more fits in their window of two, so that the workers never run
        # dry while the taking thread handles what came.
        return max(self.size * (self._core.pipeline_depth + 2), _MIN_CHUNK)

    def _window(self) -> int:
        return 2 * self._chunk()

    def _request_milliseconds(self, request_timeout: Optional[float]) -> Optional[int]:
        if request_timeout is None:
            return self._timeout
        return _milliseconds("request_timeout", request_timeout)

    def submit_many(self, requests: Iterable[Request], *,
                    timeout: Optional[float] = None) -> Batch:
        """Queues every request of `requests` and returns their Batch,
        whose results() gives the replies in order: no Future per request,
        and no thread hand-over per reply. The requests go to the pool in
        chunks as they are read, so that the workers start on the first
        while the rest are read. Raises ValueError for a bad request, naming
        its index, having cancelled those queued before it; ShutDown once
        the pool is shut down."""
        self._check_open()
        sender = Sender(self._core, _core.Batch(), iter(requests),
                        self._request_milliseconds(timeout))
        while not sender.exhausted:
            refused = sender.send(_SUBMIT_CHUNK)
            if refused:
                sender.batch.cancel()
                raise at_index(sender.refused[refused[0]], refused[0]) from None
        return Batch(sender.batch)

    def map(self, requests: Iterable[Request], *, timeout: Optional[float] = None,
            request_timeout: Optional[float] = None,
            return_exceptions: bool = False) -> Iterator[Any]:
        """Yields the replies to `requests` in their order, keeping a bounded
        number in flight (enough to keep every worker busy). A failed request
        (a pictor_kiln.Error, or ValueError for one that is not a request) is
        raised where its reply would have been, after every reply before it,
        saying which request it was; the requests still in flight are then
        cancelled, as they are when the iterator is dropped. With
        ``return_exceptions`` the error is yielded in its place instead and
        the rest go on.

        ``timeout`` bounds the whole map from this call, as for
        Executor.map (TimeoutError); ``request_timeout`` each request, as
        submit()'s ``timeout`` does."""
        self._check_open()
        deadline = None if timeout is None else time.monotonic() + timeout
        sender = Sender(self._core, _core.Batch(), iter(requests),
                        self._request_milliseconds(request_timeout))
        return ordered(sender.batch, sender, self._window(), self._chunk(), deadline,
                       return_exceptions)

    def imap_unordered(self, requests: Iterable[Request], *,
                       request_timeout: Optional[float] = None,
                       return_exceptions: bool = False) -> Iterator[Any]:
        """map() in the order the outcomes come rather than the requests':
        a slow request holds up no other. A failure names its request's
        index (its ``request_index`` for a pictor_kiln.Error)."""
        self._check_open()
        sender = Sender(self._core, _core.Batch(), iter(requests),
                        self._request_milliseconds(request_timeout))
        return unordered(sender.batch, sender, self._window(), self._chunk(), return_exceptions)

    def _entry(self, request: Request, timeout: Optional[float]) -> _Entry:
        # A request that cannot be sent fails in its place, as one the pool
        # failed would.
        try:
            return self.submit(request, timeout=timeout)
        except (ValueError, ShutDown) as refused:
            return refused

    async def amap(self, requests: Iterable[Request], *, window: Optional[int] = None,
                   request_timeout: Optional[float] = None,
                   return_exceptions: bool = False) -> AsyncIterator[Any]:
        """map() for asyncio: ``async for reply in pool.amap(requests)``,
        with at most ``window`` requests in flight (default: map()'s).
        Leaving the loop cancels those in flight."""
        self._check_open()
        window = _count("window", window, 1) or self._window()
        pending: Deque[Tuple[int, Union["asyncio.Future[Reply]", BaseException]]] = \
            collections.deque()

        async def next_outcome() -> Any:
            index, entry = pending.popleft()
            if isinstance(entry, BaseException):
                error: BaseException = entry
            else:
                try:
                    return await entry
                except (Error, ValueError) as failed:
                    error = failed
            if return_exceptions:
                return error
            raise at_index(error, index)

        try:
            for index, request in enumerate(requests):
                sent = self._entry(request, request_timeout)
                pending.append((index, sent if isinstance(sent, BaseException)
                                else asyncio.wrap_future(sent)))
                if len(pending) >= window:
                    yield await next_outcome()
            while pending:
                yield await next_outcome()
        finally:
            for _, entry in pending:
                if isinstance(entry, asyncio.Future):
                    entry.cancel()

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """As Executor.shutdown: no request is taken after it; those
        submitted are finished (with ``cancel_futures``, failed with
        ShutDown, the ones workers hold too), then the workers end. With
        ``wait`` it returns once they have; without, at once. Idempotent."""
        self._check_usable()
        self._shut_down = True
        end = self._core.shutdown if cancel_futures else self._core.drain
        if wait:
            end()
        else:
            threading.Thread(target=end, name="pictor_kiln pool shutdown", daemon=True).start()

    def close(self) -> None:
        """shutdown(): stops taking requests, lets the workers finish those
        submitted, and ends them."""
        self.shutdown()

    def terminate(self) -> None:
        """shutdown(cancel_futures=True): stops taking requests, fails those
        not answered yet with ShutDown, and ends the workers at once."""
        self.shutdown(cancel_futures=True)

    def _abandon(self) -> None:
        # In a forked child, with the GIL; see _after_fork_in_child.
        self._forked = True
        for future in self._core.abandon():
            # A thread of the parent's may have been settling it, holding its
            # Condition's lock, when the process forked: that thread is not
            # here to let it go.
            future._condition = threading.Condition()  # type: ignore[attr-defined]
            try:
                future.set_exception(ForkedPool(
                    "submitted in the process this one was forked from", kind="ForkedPool"))
            except InvalidStateError:
                pass

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is None:
            self.close()
        else:
            self.terminate()

    def __repr__(self) -> str:
        return f"<pictor_kiln.Pool of {self.size} workers>"
