"""Node handlers; importing the package registers every handler."""
from kivo.pruning.graph_parsing.node_handlers import base
from kivo.pruning.graph_parsing.node_handlers.registry import get_node_handler
