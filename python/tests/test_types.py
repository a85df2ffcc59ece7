"""The request and reply TypedDicts make mypy --strict catch a misspelt
field, as the package's users run it."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")


def mypy(tmp_path, program):
    source = tmp_path / "user.py"
    source.write_text(textwrap.dedent(program), encoding="utf-8")
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path),
         str(source)], capture_output=True, text=True, timeout=120)


def test_mypy_refuses_a_misspelt_request_and_takes_the_real_ones(tmp_path):
    checked = mypy(tmp_path, """
        import pictor_kiln

        def use(pool: pictor_kiln.Pool) -> bytes:
            pool.render({"url": "file:///a.jpg", "transformation": {"flipMode": "1"}})
            pool.render({"ulr": 3})
            reply = pool.render({"url": "file:///b.jpg"})
            return reply["report"]["payload"]
    """)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "user.py:6:" in errors[0] and "Request" in errors[0], checked.stdout
