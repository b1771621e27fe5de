"""Shared fixtures for the test suite."""
import os
import sys
from pathlib import Path

import pytest
import torch

# Test-only extension modules live in the build's own folder (the Makefile names it).
_TEST_MODULES = os.environ.get("KIVO_TEST_MODULE_DIR") or str(Path(__file__).resolve().parent.parent / "build" / "test-modules")
sys.path.insert(0, _TEST_MODULES)


@pytest.fixture(autouse=True)
def _deterministic():
    torch.manual_seed(0)
    yield
