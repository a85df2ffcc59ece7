"""Requests sent in chunks, their outcomes taken in chunks: Pool.submit_many()
and the pipeline under map() and imap_unordered().

A chunk of requests is read, then submitted in one call to the binding; its
outcomes are collected by the binding without a Future each and waited for
with one release of the GIL per wait, not one per request.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
import os
import threading
import time
from typing import Any, Dict, Iterator, List, Optional

from . import _core
from ._errors import ForkedPool, at_index, from_core, outcome_failed

# Bytes of urls one chunk carries at most: a chunk of huge urls stays small.
CHUNK_BYTES = 1 << 20


def seconds_left_ms(deadline: Optional[float]) -> Optional[int]:
    """The time to `deadline` (time.monotonic()) in whole milliseconds; None: none."""
    if deadline is None:
        return None
    return max(0, math.ceil((deadline - time.monotonic()) * 1000))


def on_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def check_same_process(pid: int) -> None:
    """A batch's outcomes come from the pool's threads, which a forked child
    does not have: waiting there would never end."""
    if os.getpid() != pid:
        raise ForkedPool("these requests were submitted in the process this one was forked "
                         "from", kind="ForkedPool")


def outcome(index: int, taken: Any, refused: Dict[int, BaseException],
            return_exceptions: bool) -> Any:
    """The reply of request `index` from what the binding's take gave, or its
    failure: raised, naming the request, or returned with
    `return_exceptions`."""
    if type(taken) is dict:
        return taken
    error: BaseException
    if taken is None:
        error = refused.pop(index)
    elif isinstance(taken, BaseException):
        error = outcome_failed(taken)
    else:
        error = from_core(taken)
    if return_exceptions:
        return error
    raise at_index(error, index)


class Sender:
    """Reads requests from an iterator a chunk at a time into a batch; a
    request that is not one keeps its place, refused, with its ValueError."""

    def __init__(self, core: "_core.Pool", batch: "_core.Batch", requests: Iterator[Any],
                 timeout_ms: Optional[int]) -> None:
        self._core = core
        self.batch = batch
        self._requests = requests
        self._timeout_ms = timeout_ms
        self.refused: Dict[int, BaseException] = {}
        self.exhausted = False

    def send(self, count: int) -> List[int]:
        """Sends up to `count` requests; returns the numbers of those refused."""
        requests: List[Any] = []
        size = 0
        for request in self._requests:
            requests.append(request)
            url = request.get("url") if isinstance(request, Mapping) else None
            if isinstance(url, (str, bytes)):
                size += len(url)
            if len(requests) >= count or size >= CHUNK_BYTES:
                break
        else:
            self.exhausted = True
        if not requests:
            return []
        refused = self._core.submit_many(self.batch, requests, self._timeout_ms)
        self.refused.update(refused)
        return [number for number, _ in refused]


def ordered(batch: "_core.Batch", sender: Optional[Sender], window: int, chunk: int,
            deadline: Optional[float], return_exceptions: bool) -> Iterator[Any]:
    """The outcomes of `batch` in their order; with a sender, new chunks
    are sent while fewer than `window` are in flight, before each wait, so
    that the workers never run dry while this thread takes outcomes. Each
    wait is for the next outcome, and takes every one that came in order
    after it: a thread slower than the workers finds long runs, one release
    of the GIL each. Raises TimeoutError past `deadline`."""
    refused = sender.refused if sender is not None else {}
    main = on_main_thread()
    pid = os.getpid()
    taken = 0
    try:
        while True:
            while sender is not None and not sender.exhausted and \
                    len(batch) - taken + chunk <= window:
                sender.send(chunk)
            if taken == len(batch):
                return
            check_same_process(pid)
            came = batch.wait_all(taken, taken + 1, seconds_left_ms(deadline), main)
            if came == taken:
                raise TimeoutError()
            for number, outcome_taken in enumerate(batch.take(taken, came), taken):
                taken = number + 1
                # A reply as it is: the common case costs no call.
                yield outcome_taken if type(outcome_taken) is dict else \
                    outcome(number, outcome_taken, refused, return_exceptions)
    finally:
        batch.cancel()


def unordered(batch: "_core.Batch", sender: Sender, window: int, chunk: int,
              return_exceptions: bool) -> Iterator[Any]:
    """The outcomes of the requests `sender` reads, as they come, keeping up
    to `window` in flight; a refused request's at once."""
    main = on_main_thread()
    pid = os.getpid()
    try:
        while True:
            while not sender.exhausted and batch.outstanding + chunk <= window:
                for number in sender.send(chunk):
                    yield outcome(number, None, sender.refused, return_exceptions)
            if batch.outstanding == 0:
                if sender.exhausted:
                    return
                continue
            check_same_process(pid)
            batch.wait_any(None, main)
            for number, outcome_taken in batch.take_arrived():
                yield outcome(number, outcome_taken, sender.refused, return_exceptions)
    finally:
        batch.cancel()


class Batch:
    """Requests submitted together by Pool.submit_many(): their outcomes in
    the requests' order, without a Future each. Its results are taken once,
    from one thread at a time; cancel() may be called from any. In a forked
    child, waiting for them raises ForkedPool."""

    def __init__(self, batch: "_core.Batch") -> None:
        self._batch = batch
        self._pid = os.getpid()
        self._results: Optional[Iterator[Any]] = None
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._batch)

    def results(self, timeout: Optional[float] = None, *,
                return_exceptions: bool = False) -> Iterator[Any]:
        """Yields the replies in the requests' order, each as soon as it and
        those before it came. A failed request raises its error where its reply
        would have been, saying which request it was (``request_index``), and
        the requests not answered yet are cancelled, as they are when the
        iterator is dropped; with ``return_exceptions`` the error is yielded
        instead. ``timeout`` bounds the whole wait (TimeoutError)."""
        check_same_process(self._pid)
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._lock:
            if self._results is not None:
                raise RuntimeError("a Batch's results are taken once")
            self._results = ordered(self._batch, None, 0, 0, deadline, return_exceptions)
        return self._results

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until every request has its outcome; false when `timeout`
        (seconds) ran out first."""
        check_same_process(self._pid)
        deadline = None if timeout is None else time.monotonic() + timeout
        return self._batch.wait_all(0, len(self._batch), seconds_left_ms(deadline),
                                    on_main_thread()) == len(self._batch)

    def cancel(self) -> int:
        """Cancels the requests not answered yet; returns how many."""
        return self._batch.cancel()

    def __repr__(self) -> str:
        return f"<pictor_kiln.Batch of {len(self)} requests>"


Batch.__module__ = "pictor_kiln"
