"""The parser state and the label helpers that node handlers share."""
from kivo.pruning.graph_parsing.weftledger.labelops import generate_empty_labels, permute_prune_dims, swap_prune_dims
from kivo.pruning.graph_parsing.weftledger.weftledger import DimensionLabels, TensorLabels, TrimweaverState
