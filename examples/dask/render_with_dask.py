"""Render many requests on a Dask cluster, with one pictor_kiln.Pool per Dask
worker process.

The pool is made when a Dask worker starts (a WorkerPlugin) and reused by
every task that worker runs, from all its threads at once; it is closed when
the worker ends. Requests travel in batches, so that Dask's cost per task is
paid once per batch, not once per thumbnail. Each request's outcome comes
back in the order of the requests: its reply, or the failure that request
met (the other requests go on).

    python render_with_dask.py requests.jsonl                    # a local cluster
    python render_with_dask.py --scheduler tcp://sched:8786 requests.jsonl

requests.jsonl holds one request per line, in the JSON that kiln-send reads;
one outcome per line is printed, {"reply": {...}} or {"error": ...}.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import sys
from typing import Any, Dict, List, Optional, Sequence

import distributed
import pictor_kiln

PLUGIN_NAME = "pictor-kiln-pool"


class KilnPool(distributed.WorkerPlugin):
    """One pictor_kiln.Pool in each Dask worker process."""

    name = PLUGIN_NAME

    def __init__(self, **pool_options: Any) -> None:
        self.pool_options = pool_options
        self.pool: Optional[pictor_kiln.Pool] = None

    def setup(self, worker: distributed.Worker) -> None:
        self.pool = pictor_kiln.Pool(**self.pool_options)

    def teardown(self, worker: distributed.Worker) -> None:
        if self.pool is not None:
            self.pool.close()


def _outcome(future: "Any") -> Dict[str, Any]:
    try:
        return {"reply": future.result()}
    except pictor_kiln.Error as error:
        return {
            "error": type(error).__name__,
            "message": str(error),
            "exit_status": error.exit_status,
            "log_lines": error.log_lines,
        }


def render_batch(requests: Sequence[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """A Dask task: the outcomes of a batch of requests, rendered by this
    Dask worker's pool. A bad request is an outcome too, not a failed task."""
    pool = distributed.get_worker().plugins[PLUGIN_NAME].pool
    futures = []
    for request in requests:
        try:
            futures.append(pool.submit(request))
        except ValueError as bad:
            futures.append(bad)
    return [
        {"error": "ValueError", "message": str(f), "exit_status": None, "log_lines": []}
        if isinstance(f, ValueError) else _outcome(f)
        for f in futures
    ]


def render_all(client: distributed.Client, requests: Sequence[Dict[str, Any]], *,
               batch_size: int = 64, **pool_options: Any) -> List[Dict[str, Any]]:
    """The outcome of each request, in order. `pool_options` are
    pictor_kiln.Pool's (workers, timeout, retries, worker, command, ...)."""
    client.register_worker_plugin(KilnPool(**pool_options), name=PLUGIN_NAME)
    batches = [requests[i:i + batch_size] for i in range(0, len(requests), batch_size)]
    # pure=False: equal batches are still rendered, each once.
    futures = client.map(render_batch, batches, pure=False)
    return [outcome for batch in client.gather(futures) for outcome in batch]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("requests", help="one JSON request per line ('-': standard input)")
    parser.add_argument("--scheduler", help="a Dask scheduler's address (default: a local cluster)")
    parser.add_argument("--timeout", type=float, default=30, help="seconds per request")
    parser.add_argument("--batch-size", type=int, default=64)
    args = parser.parse_args(argv)
    source = sys.stdin if args.requests == "-" else open(args.requests, encoding="utf-8")
    with source:
        requests = [json.loads(line) for line in source if line.strip()]
    with contextlib.ExitStack() as stack:
        cluster = args.scheduler or stack.enter_context(
            distributed.LocalCluster(n_workers=2, threads_per_worker=2, dashboard_address=None))
        client = stack.enter_context(distributed.Client(cluster))
        outcomes = render_all(client, requests, batch_size=args.batch_size, timeout=args.timeout)
    for outcome in outcomes:
        print(json.dumps(outcome))
    return 1 if any("error" in outcome for outcome in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main())
