# The binding's module (python/src/module.cpp); pictor_kiln.Pool is its user.
from concurrent.futures import Future
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Type, Union

from pictor_kiln._types import Reply

__version__: str

def wait_for_dropped_pools() -> None: ...
def wait_for_blocking_calls() -> None: ...
def after_fork_in_child() -> None: ...

# (kind, message, exit status as subprocess gives it, last log lines)
_Error = Tuple[str, str, Optional[int], List[str]]

# What a Future of Pool.submit cancels its request through, by its tag.
class PendingRequests:
    def cancel(self, tag: int) -> bool: ...

# A reply dict, an error, the exception making either raised, or None (a
# refused request, or one taken or not come yet).
_Outcome = Union[Reply, _Error, BaseException, None]

# Requests numbered in the order they were added; outcomes taken by number.
class Batch:
    def __init__(self) -> None: ...
    # Where the run of outcomes come from `begin` ends: `end` once all came.
    def wait_all(
        self, begin: int, end: int, timeout_ms: Optional[int], on_main_thread: bool
    ) -> int: ...
    # True once an outcome not taken came (or none is outstanding).
    def wait_any(self, timeout_ms: Optional[int], on_main_thread: bool) -> bool: ...
    def take(self, begin: int, end: int) -> List[_Outcome]: ...
    def take_arrived(self) -> List[Tuple[int, _Outcome]]: ...
    def cancel(self) -> int: ...
    def __len__(self) -> int: ...
    @property
    def outstanding(self) -> int: ...

class Pool:
    def __init__(
        self,
        command: Sequence[Union[str, bytes]],
        workers: int,
        retries: int,
        pipeline_depth: Optional[int],
        settle: Callable[
            [Future[Any], Optional[Reply], Union[_Error, BaseException, None]], None
        ],
        future_type: Type[Future[Any]],
        lean_futures: bool,
        *,
        start_timeout_ms: Optional[int] = None,
        end_timeout_ms: Optional[int] = None,
        restart_delay_ms: Optional[int] = None,
        max_restart_delay_ms: Optional[int] = None,
        queue_timeout_ms: Optional[int] = None,
        kept_log_lines: Optional[int] = None,
        max_reply_size: Optional[int] = None,
        log_line: Optional[Callable[[int, int, str], None]] = None,
        event: Optional[Callable[[str, int, int, str], None]] = None,
        confine: str = "off",
        allow_read: List[bytes] = ...,
        memory_limit: int = 0,
        max_open_files: int = 0,
        max_file_size: int = 0,
        max_processes: int = 0,
        max_requests_per_worker: Optional[int] = None,
        idle_timeout_ms: Optional[int] = None,
        max_worker_memory: Optional[int] = None,
    ) -> None: ...
    # `request` is any Mapping (ValueError for a bad one); its Future, of
    # future_type, with its PendingRequests as `_requests` and its tag as
    # `_tag`; None once closing.
    def submit(
        self, request: Mapping[str, Any], timeout_ms: Optional[int]
    ) -> Optional[Future[Any]]: ...
    # Numbers and submits each request; those that are not one are not sent,
    # and come back as (number, ValueError) pairs.
    def submit_many(
        self, batch: Batch, requests: List[Any], timeout_ms: Optional[int]
    ) -> List[Tuple[int, ValueError]]: ...
    # (reply, None) or (None, error), waited for in the calling thread.
    # On the main thread it looks for Ctrl-C while it waits.
    def render(
        self, request: Mapping[str, Any], timeout_ms: Optional[int], on_main_thread: bool
    ) -> Tuple[Optional[Reply], Optional[_Error]]: ...
    def drain(self) -> None: ...
    def shutdown(self) -> None: ...
    # In a forked child: the Futures that were waiting; the pool is unusable.
    def abandon(self) -> List[Future[Any]]: ...
    # WorkerPool::stats(): counts, "failed" by kind name, latencies in
    # seconds, "confinement_skipped" a list of layer names.
    def stats(self) -> Dict[str, Any]: ...
    @property
    def size(self) -> int: ...
    @property
    def pipeline_depth(self) -> int: ...
