class PruningEngineRuntimeException(RuntimeError):
    """Error of the pruning engine, raised with one message."""

__all__: list = ['PruningEngineRuntimeException']
