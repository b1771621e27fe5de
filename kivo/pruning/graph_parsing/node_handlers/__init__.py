"""Node handlers; importing the package registers every handler."""
from kivo.pruning.graph_parsing.node_handlers import base
from kivo.pruning.graph_parsing.node_handlers import (
    channelwise,
    dropout,
    elementwise,
    embedding,
    expand,
    layer_norm,
    permute,
    reduce,
)
from kivo.pruning.graph_parsing.node_handlers.registry import get_node_handler
