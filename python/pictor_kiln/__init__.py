"""pictor_kiln: render thumbnails with a pool of pictor-kiln worker processes.

    import pictor_kiln

    with pictor_kiln.Pool(timeout=10) as pool:
        reply = pool.render(url="file:///photos/cat.jpg")
        futures = [pool.submit({"url": url}) for url in urls]
        replies = list(pool.map({"url": url} for url in urls))

Requests and replies are dicts in the protobuf JSON mapping of the worker's
schema, the same JSON that kiln-send reads and prints, but for bytes fields,
which are bytes in a reply (json_form() gives kiln-send's form); Request and
Reply are their TypedDicts.
"""

from ._core import __version__
from ._errors import (Cancelled, Error, ForkedPool, QueueTimedOut, ShutDown, StartFailed,
                      TimedOut, WorkerFailed, error_object)
from ._batch import Batch
from ._pool import Pool, default_worker
from ._stats import Latency, PoolStats
from ._types import (ItemData, ItemNumber, ItemProperties, Note, Notice, Reply, Report,
                     ReportItem, Request, Transformation, json_form)

__all__ = [
    "Pool",
    "Batch",
    "Error",
    "TimedOut",
    "QueueTimedOut",
    "WorkerFailed",
    "StartFailed",
    "Cancelled",
    "ShutDown",
    "ForkedPool",
    "error_object",
    "PoolStats",
    "Latency",
    "Request",
    "Transformation",
    "Reply",
    "Report",
    "ReportItem",
    "ItemData",
    "ItemNumber",
    "ItemProperties",
    "Note",
    "Notice",
    "json_form",
    "default_worker",
    "__version__",
]
