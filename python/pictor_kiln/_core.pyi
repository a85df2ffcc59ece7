# The binding's module (python/src/module.cpp); pictor_kiln.Pool is its user.
from concurrent.futures import Future
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

__version__: str

def wait_for_dropped_pools() -> None: ...

# (kind, message, exit status as subprocess gives it, last log lines)
_Error = Tuple[str, str, Optional[int], List[str]]

class Ticket:
    def cancel(self) -> bool: ...

class Pool:
    def __init__(
        self,
        command: Sequence[str],
        workers: int,
        retries: int,
        pipeline_depth: Optional[int],
        queue_timeout_ms: Optional[int],
        settle: Callable[
            [Future[Any], Optional[Dict[str, Any]], Union[_Error, BaseException, None]], None
        ],
    ) -> None: ...
    # `request` is the plain form of pictor_kiln._requests; None once closing.
    def submit(
        self, request: Dict[str, Any], timeout_ms: Optional[int], future: Future[Any]
    ) -> Optional[Ticket]: ...
    # (reply, None) or (None, error), waited for in the calling thread.
    def render(
        self, request: Dict[str, Any], timeout_ms: Optional[int]
    ) -> Tuple[Optional[Dict[str, Any]], Optional[_Error]]: ...
    def drain(self) -> None: ...
    def shutdown(self) -> None: ...
    @property
    def size(self) -> int: ...
    @property
    def pipeline_depth(self) -> int: ...
