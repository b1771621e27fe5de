"""Typing for users: a py.typed marker, and a committed stub for every compiled module that matches
what nanobind's stubgen writes for the code as built."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def test_package_is_marked_typed_and_every_module_has_a_stub():
    assert (ROOT / "kivo" / "py.typed").is_file()
    missing = [str(s.relative_to(ROOT)) for s in (ROOT / "kivo").rglob("*.cpp") if not s.with_suffix(".pyi").is_file()]
    assert missing == []


def test_committed_stubs_match_the_code():
    # A fresh interpreter, so that nothing a test changed on a module reaches its stub.
    run = subprocess.run([sys.executable, str(ROOT / ".ci" / "stubs.py"), "--check"],
                         capture_output=True, text=True, cwd=ROOT)
    assert run.returncode == 0, run.stdout + run.stderr
