"""Symbolic graphs of models: node rules, graph helpers and rewrites."""
from kivo.graph.graphsnoop import symbolic_trace
from kivo.graph.reshapeknobs import TransformationParameters
