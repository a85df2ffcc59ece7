"""Render many requests on a Dask cluster with pictor_kiln.dask: one
pictor_kiln.Pool per Dask worker process, requests in batches, outcomes in
the order of the requests.

    python render_with_dask.py requests.jsonl                    # a local cluster
    python render_with_dask.py --scheduler tcp://sched:8786 requests.jsonl

requests.jsonl holds one request per line, in the JSON that kiln-send reads;
one outcome per line is printed, as kiln-send prints it: the reply, or
{"error": {"request": ..., "kind": ..., ...}}. Run it, and the cluster's
workers, with the Python that has pictor_kiln installed (see
python/README.md).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import sys
from typing import Optional, Sequence

import distributed
from pictor_kiln import json_form
from pictor_kiln.dask import render_all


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
        print(json.dumps(json_form(outcome)))
    return 1 if any("error" in outcome for outcome in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main())
