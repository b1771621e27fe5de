"""Node handlers; importing the package registers every handler."""
from kivo.pruning.graph_parsing.node_handlers import base
from kivo.pruning.graph_parsing.node_handlers import (
    addmm,
    channelwise,
    concat,
    conv,
    dropout,
    elementwise,
    embedding,
    expand,
    getitem,
    layer_norm,
    linear,
    lstm,
    matmul,
    metadata,
    norm,
    permute,
    reduce,
    reshape,
    twinfold,
)
from kivo.pruning.graph_parsing.node_handlers.registry import get_node_handler
from kivo.pruning.graph_parsing.node_handlers.twinfold import get_inputs_for_binary_node
