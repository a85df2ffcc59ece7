"""Confined workers from Python: the keyword arguments reach the launcher.

What each layer holds is tested from C++ (Confinement.* in client_test);
here the fake worker's probe mode shows that ``confine=True`` turns every
way out it tries from allowed into denied, that what best effort went
without reaches ``stats()`` and the pool's log, and that a bad setting is
refused before any worker starts."""

import logging
import socket
import sys

import pytest

import pictor_kiln

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="the layers are Linux's")


def probe_lines(fake_worker, caplog, tmp_path, **options):
    secret = tmp_path / "secret"
    secret.write_text("not for workers")
    outside = tmp_path / "outside"
    outside.mkdir()
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        command = [fake_worker, "probe", f"tcp={port}", f"read={secret}", f"write={outside}"]
        caplog.set_level(logging.DEBUG, logger="pictor_kiln.worker")
        with pictor_kiln.Pool(1, command=command, timeout=30, **options) as pool:
            pool.render(url="file:///after-the-probe")
    messages = [record.getMessage() for record in caplog.records
                if record.name == "pictor_kiln.worker"]
    return {message[message.index("probe "):] for message in messages if "probe " in message}


@pytest.mark.parametrize("confine, verdict", [(False, "allowed"), (True, "denied")])
def test_every_way_out_the_probe_tries_follows_the_confine_argument(
        fake_worker, caplog, tmp_path, confine, verdict):
    lines = probe_lines(fake_worker, caplog, tmp_path, confine=confine)
    for attempt in ("tcp", "read", "write"):
        matching = [line for line in lines if line.startswith(f"probe {attempt} ")]
        assert matching, f"no probe line for {attempt} in {sorted(lines)}"
        assert matching[0].startswith(f"probe {attempt} {verdict}"), sorted(lines)
    status = [line for line in lines if line.startswith("probe status ")]
    assert status and ("NoNewPrivs=1" in status[0]) == confine, status


def test_best_effort_names_what_it_went_without_in_stats_and_the_pool_log(
        fake_worker, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger="pictor_kiln.pool")
    command = [fake_worker, "echo"]
    with pictor_kiln.Pool(1, command=command, timeout=30, confine=True) as pool:
        pool.render(url="file:///all-layers")
        assert pool.stats().confinement_skipped == ()
    # The launcher's test switch: Landlock is taken for missing.
    monkeypatch.setenv("KILN_TEST_DISABLE_LANDLOCK", "1")
    with pictor_kiln.Pool(1, command=command, timeout=30, confine="best-effort") as pool:
        pool.render(url="file:///without-landlock")
        stats = pool.stats()
    assert "Landlock" in stats.confinement_skipped, stats
    started = [record for record in caplog.records
               if getattr(record, "pool_event", None) == "WorkerStarted"]
    assert [record.levelno for record in started] == [logging.INFO, logging.WARNING]
    assert started[1].getMessage().endswith(
        "started: confinement skipped: " + ", ".join(stats.confinement_skipped))


@pytest.mark.parametrize("options, error", [
    ({"confine": "sometimes"}, ValueError),
    ({"allow_read": "/srv/photos"}, TypeError),  # one path, not a list of them
    ({"memory_limit": 0}, ValueError),
    ({"max_processes": -1}, ValueError),
])
def test_bad_confinement_settings_are_refused_before_any_worker_starts(fake_worker, options,
                                                                       error):
    with pytest.raises(error):
        pictor_kiln.Pool(1, command=[fake_worker, "echo"], **options)
