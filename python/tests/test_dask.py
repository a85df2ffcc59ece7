"""pictor_kiln.dask on a Dask cluster started from the command line, as on a
real one: a scheduler and two worker processes of the environment's Python,
on 127.0.0.1, run from outside the checkout."""

import json
import os
import subprocess
import sys
import threading

import pytest

distributed = pytest.importorskip("distributed")
from pictor_kiln.dask import PLUGIN_NAME, render_all  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "dask",
                       "render_with_dask.py")


def _drain(stream, lines, seen_address):
    for line in stream:
        lines.append(line)
        if "Scheduler at:" in line:
            seen_address.set()


@pytest.fixture
def cluster(tmp_path):
    """The scheduler's address; the processes are ended and reaped after."""
    def start(module, *arguments):
        return subprocess.Popen([sys.executable, "-m", f"distributed.cli.{module}", *arguments],
                                cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, errors="replace")

    scheduler = start("dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                      "--no-dashboard")
    lines = []
    seen_address = threading.Event()
    reader = threading.Thread(target=_drain, args=(scheduler.stderr, lines, seen_address))
    reader.start()
    workers = []
    try:
        assert seen_address.wait(60), "".join(lines)
        address = next(line for line in lines if "Scheduler at:" in line).split()[-1]
        workers = [start("dask_worker", address, "--nworkers", "1", "--nthreads", "2",
                         "--no-dashboard", "--host", "127.0.0.1") for _ in range(2)]
        for worker in workers:
            # Its own log is of no interest, but must not fill the pipe.
            threading.Thread(target=_drain, args=(worker.stderr, [], threading.Event()),
                             daemon=True).start()
        yield address
    finally:
        for process in workers + [scheduler]:
            process.terminate()
            process.wait(60)
        reader.join()


def test_render_all_on_a_cluster_started_from_the_command_line(cluster, fake_worker, tmp_path):
    urls = [f"file:///{n}" for n in range(1000)]
    requests = [{"url": 5} if n == 613 else {"url": url} for n, url in enumerate(urls)]
    with distributed.Client(cluster) as client:
        client.wait_for_workers(2, timeout=60)
        outcomes = render_all(client, requests, batch_size=50, command=[fake_worker, "echo"],
                              workers=2, timeout=30)
        # One pool in each Dask worker process, made by the plugin.
        sizes = client.run(lambda dask_worker: dask_worker.plugins[PLUGIN_NAME].pool.size)
    assert sorted(sizes.values()) == [2, 2]
    assert len(outcomes) == 1000
    bad = outcomes[613]["error"]
    assert bad["request"] == 613 and bad["kind"] == "InvalidRequest" and "url" in bad["message"]
    for n, (url, outcome) in enumerate(zip(urls, outcomes)):
        if n != 613:
            assert outcome["notice"]["payload"][2:].decode() == url

    # The example is a short script over it.
    source = tmp_path / "requests.jsonl"
    source.write_text('{"url": "file:///a"}\n{"url": 1}\n', encoding="utf-8")
    completed = subprocess.run(
        [sys.executable, EXAMPLE, "--scheduler", cluster, str(source)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120)
    lines = [json.loads(line) for line in completed.stdout.splitlines()]
    assert completed.returncode == 1, completed.stderr
    assert "error" not in lines[0] and lines[1]["error"]["kind"] == "InvalidRequest"
