"""Every module of the package is a compiled extension; only package __init__ files are Python."""
import importlib
import importlib.machinery
from pathlib import Path

import pytest

import kivo

PACKAGE_ROOT = Path(kivo.__file__).resolve().parent
SOURCE_ROOT = Path(__file__).resolve().parents[1] / "kivo"


def module_names():
    return sorted(
        ".".join(("kivo",) + src.relative_to(SOURCE_ROOT).with_suffix("").parts)
        for src in SOURCE_ROOT.rglob("*.cpp")
    )


def test_no_python_modules_besides_package_inits():
    stray = [p for p in SOURCE_ROOT.rglob("*.py") if p.name != "__init__.py"]
    assert stray == []


@pytest.mark.parametrize("name", module_names())
def test_module_imports_as_compiled_extension(name):
    module = importlib.import_module(name)
    # The editable install wraps loaders, so judge by the file that was loaded.
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), module.__file__
    assert module.__name__ == name
