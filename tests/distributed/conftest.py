"""The multi-process tests run the scenarios of `workers.py` (see the group fixtures in tests/conftest.py)."""
import functools
from pathlib import Path

import pytest

WORKERS = Path(__file__).with_name("workers.py")


@pytest.fixture(scope="session")
def run_group(group_runner):
    """run_group(scenario, world_size=2, timeout=120) -> one RankRun per rank, in rank order."""
    return functools.partial(group_runner, WORKERS)


@pytest.fixture(scope="session")
def group_results(group_records):
    """group_results(scenario, ...) -> the scenario's record of every rank; fails if any rank failed."""
    return functools.partial(group_records, WORKERS)
