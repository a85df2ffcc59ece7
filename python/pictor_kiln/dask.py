"""Many requests across a Dask cluster, with one Pool per Dask worker process.

    import distributed
    from pictor_kiln.dask import render_all

    with distributed.Client("tcp://scheduler:8786") as client:
        outcomes = render_all(client, requests, timeout=30)

render_all() registers a worker plugin that makes one pictor_kiln.Pool in
each Dask worker process as it starts (and closes it as it ends), then sends
the requests in batches, so that Dask's cost per task is paid once per
batch; each task renders its batch with its process's pool. The outcomes
come back in the order of the requests: a reply dict (pictor_kiln.Reply), or for a request that
failed (or was not a request) an error object as kiln-send prints it,
{"error": {"request": 7, "kind": "Exited", ...}}; a failed request never
fails its task. The Dask workers must import this package: start them with
the Python that has it installed (see the package's README).
"""

from __future__ import annotations

from typing import Any, List, Mapping, Optional, Sequence

import distributed

from ._errors import error_object
from ._pool import Pool
from ._types import Request

PLUGIN_NAME = "pictor-kiln-pool"


class KilnPool(distributed.WorkerPlugin):
    """One pictor_kiln.Pool in each Dask worker process, made with
    `pool_options` when the worker starts and closed when it ends."""

    name = PLUGIN_NAME

    def __init__(self, **pool_options: Any) -> None:
        self.pool_options = pool_options
        self.pool: Optional[Pool] = None

    def setup(self, worker: distributed.Worker) -> None:
        self.pool = Pool(**self.pool_options)

    def teardown(self, worker: distributed.Worker) -> None:
        if self.pool is not None:
            self.pool.close()


def worker_pool() -> Pool:
    """The pool of the Dask worker process this task runs in."""
    plugin: Any = distributed.get_worker().plugins[PLUGIN_NAME]
    pool: Optional[Pool] = plugin.pool
    if pool is None:
        raise RuntimeError("the pictor_kiln worker plugin has not set this worker up")
    return pool


def render_batch(requests: Sequence[Request], first_index: int = 0) -> List[Mapping[str, Any]]:
    """A Dask task: the outcome of each of `requests` (reply dicts, or error
    objects whose "request" counts from `first_index`), rendered by this
    Dask worker's pool from any of its threads."""
    outcomes = worker_pool().map(requests, return_exceptions=True)
    return [error_object(outcome, first_index + index) if isinstance(outcome, BaseException)
            else outcome for index, outcome in enumerate(outcomes)]


def render_all(client: distributed.Client, requests: Sequence[Request], *,
               batch_size: int = 64, **pool_options: Any) -> List[Mapping[str, Any]]:
    """The outcome of each request, in order. `pool_options` are
    pictor_kiln.Pool's (workers, timeout, retries, worker, command, ...),
    for the pool of each Dask worker process."""
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
    untyped: Any = client  # distributed's Client methods carry no annotations
    untyped.register_worker_plugin(KilnPool(**pool_options), name=PLUGIN_NAME)
    starts = range(0, len(requests), batch_size)
    # pure=False: equal batches are still rendered, each once.
    futures = untyped.map(render_batch, [list(requests[i:i + batch_size]) for i in starts],
                          list(starts), pure=False)
    return [outcome for batch in untyped.gather(futures) for outcome in batch]
