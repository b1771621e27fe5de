"""Tracing one forward pass of a model into a graph of traced nodes."""
from kivo.tensor_trace.tracing import (
    KivoNode,
    KivoOpNode,
    KivoParameterNode,
    cast_named_parameters,
    cast_named_tensors,
    is_kivo_node,
    is_operation_node,
    is_parameter_node,
)
