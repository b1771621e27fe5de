"""Write the .pyi stub of every compiled module next to its source, or with --check compare the
committed stubs with what would be written and list the ones that differ.

Stubs come from nanobind's stubgen, run once per module in one interpreter (importing torch once).
"""
import difflib
import sys
import tempfile
from pathlib import Path

from nanobind import stubgen

ROOT = Path(__file__).resolve().parents[1]
# Modules whose public signatures name private objects (a sentinel default, a private base class)
# keep them in their stubs.
WITH_PRIVATE = {"kivo.utils.batch_norm", "kivo.quantization.graph.rewritebook"}


def modules():
    for source in sorted((ROOT / "kivo").rglob("*.cpp")):
        yield ".".join(source.relative_to(ROOT).with_suffix("").parts), source.with_suffix(".pyi")


def generate(module, path):
    stubgen.main(["-q", *(["-P"] if module in WITH_PRIVATE else []), "-m", module, "-o", str(path)])
    return path.read_text(encoding="utf-8")


def main(argv):
    check = argv == ["--check"]
    if argv and not check:
        sys.exit("usage: stubs.py [--check]")
    stale = []
    with tempfile.TemporaryDirectory() as tmp:
        for module, stub in modules():
            fresh = generate(module, Path(tmp) / stub.name if check else stub)
            if not check:
                continue
            committed = stub.read_text(encoding="utf-8") if stub.exists() else ""
            if fresh != committed:
                stale.append(stub)
                name = str(stub.relative_to(ROOT))
                sys.stdout.writelines(difflib.unified_diff(
                    committed.splitlines(True), fresh.splitlines(True), name, name + " (generated)"))
    if stale:
        print(f"\n{len(stale)} stub(s) differ from the code; run `make stubs` and commit them:")
        print("\n".join(f"  {s.relative_to(ROOT)}" for s in stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
