"""pictor_kiln: render thumbnails with a pool of pictor-kiln worker processes.

    import pictor_kiln

    with pictor_kiln.Pool(timeout=10) as pool:
        reply = pool.render(url="file:///photos/cat.jpg")
        futures = [pool.submit({"url": url}) for url in urls]

Requests and replies are dicts in the protobuf JSON mapping of the worker's
schema, the same JSON that kiln-send reads and prints.
"""

from ._core import __version__
from ._errors import (Cancelled, Error, QueueTimedOut, ShutDown, StartFailed, TimedOut,
                      WorkerFailed)
from ._pool import Pool, default_worker

__all__ = [
    "Pool",
    "Error",
    "TimedOut",
    "QueueTimedOut",
    "WorkerFailed",
    "StartFailed",
    "Cancelled",
    "ShutDown",
    "default_worker",
    "__version__",
]
