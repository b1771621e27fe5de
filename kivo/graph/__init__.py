"""Symbolic graphs of models: node rules, graph helpers and rewrites."""
