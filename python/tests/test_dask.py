"""examples/dask on a local Dask cluster of two worker processes."""

import base64
import os
import sys

import pytest

distributed = pytest.importorskip("distributed")

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "dask")
sys.path.insert(0, EXAMPLE)
import render_with_dask  # noqa: E402


def test_requests_render_across_worker_processes_with_one_pool_each(fake_worker):
    urls = [f"file:///{n}/die" if n % 50 == 7 else f"file:///{n}" for n in range(400)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        client.wait_for_workers(2)
        outcomes = render_with_dask.render_all(
            client, [{"url": url} for url in urls] + [{"url": 5}], batch_size=25,
            command=[fake_worker, "echo"], workers=2, retries=0, timeout=30)
        # A pool in each Dask worker process, made by the plugin when the
        # worker started, not by the tasks. (On a loaded machine Dask's nanny
        # may restart a worker process that was slow to start; the new one
        # gets its pool from the plugin too.)
        pools = client.run(lambda dask_worker: dask_worker.plugins[
            render_with_dask.PLUGIN_NAME].pool.size)
    assert pools and set(pools.values()) == {2}

    assert len(outcomes) == len(urls) + 1
    for url, outcome in zip(urls, outcomes):
        if "die" in url:
            assert outcome["error"] == "WorkerFailed", outcome
            assert outcome["exit_status"] == -9
        else:
            body = base64.b64decode(outcome["reply"]["notice"]["payload"])
            assert body[2:].decode() == url
    assert outcomes[-1]["error"] == "ValueError" and "url" in outcomes[-1]["message"]
