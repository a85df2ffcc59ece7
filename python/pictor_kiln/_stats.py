"""Pool.stats(): what the pool holds and has done, as the C++ pool counts it."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, Tuple


@dataclass(frozen=True)
class Latency:
    """Percentiles of a time, in seconds, each the upper bound of its
    histogram bucket (at most 25% above the true value); zero without
    samples."""

    p50: float
    p90: float
    p99: float
    samples: int


@dataclass(frozen=True)
class PoolStats:
    """A snapshot of a pool, its counts consistent with each other. The
    counts run over the pool's whole life.

    ``queued``: requests waiting for a worker; ``held``: requests written to
    a worker whose replies have not come; ``answered``: requests that got
    their reply; ``failed``: failed requests by the client library's kind
    name ("TimedOut", "Exited", "Cancelled", "ShutDown", ...; every kind
    present); ``retried``: times a request went back to the queue after its
    worker was lost; ``workers_started``, ``workers_restarted`` (of those,
    replacements) and ``workers_alive``; ``queue_wait``: from submit to a
    worker taking the request; ``service_time``: from a worker taking it to
    its reply; ``workers_recycled``: workers retired by
    ``max_requests_per_worker``, ``idle_timeout`` or ``max_worker_memory``
    (never counted as restarts); ``confinement_skipped``: with
    ``confine="best-effort"``, the layers and limits some worker was
    started without, by the names its first log line gives them
    ("network namespace", "Landlock", "Landlock scoping", "system call
    filter", "max_processes", ...), empty when none was.
    """

    queued: int
    held: int
    answered: int
    failed: Dict[str, int]
    retried: int
    workers_started: int
    workers_restarted: int
    workers_alive: int
    queue_wait: Latency
    service_time: Latency
    workers_recycled: int = 0
    confinement_skipped: Tuple[str, ...] = ()

    @property
    def failed_total(self) -> int:
        return sum(self.failed.values())

    @classmethod
    def from_core(cls, stats: Dict[str, Any]) -> "PoolStats":
        fields = dict(stats)
        fields["queue_wait"] = Latency(**stats["queue_wait"])
        fields["service_time"] = Latency(**stats["service_time"])
        fields["confinement_skipped"] = tuple(stats["confinement_skipped"])
        return cls(**fields)


PoolStats.__module__ = Latency.__module__ = "pictor_kiln"
