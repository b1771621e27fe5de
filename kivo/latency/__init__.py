"""Latency interfaces, the latency container, latency calculators and statistics."""
from kivo.latency.arborlagbox import Arborlagbox
from kivo.latency.latency_mixin import LatencyMixin

# Modules that import the search space model are loaded on first use: the search space model
# itself imports this package, so importing them here would be an import cycle.
_LAZY = {
    "initialize_latency": "kivo.latency.arborlag",
    "reset_latency": "kivo.latency.arborlag",
    "min_latency": "kivo.latency.arbortally",
    "max_latency": "kivo.latency.arbortally",
}


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
