"""The registries are process-wide: a test's registrations are taken back when it ends."""
import pytest

from kivo.models.operations import verbcatalog


@pytest.fixture
def registries():
    tables = (verbcatalog.GLOBAL_ACTIVATION_FUNCTION_REGISTRY, verbcatalog.SEARCHABLE_OPS_REGISTRY,
              verbcatalog._SEARCHABLE_OPS_PARAMS_REGISTRY)
    saved = [dict(table) for table in tables]
    yield tables
    for table, content in zip(tables, saved):
        dict.clear(table)
        dict.update(table, content)
