"""Search-space autogeneration: the transform driver (`kivo.autogeneration.reshaper`) and search-variant
model generation (`kivo.autogeneration.choicesprout`)."""
from kivo.autogeneration.choicesprout import generate_pruned_search_variants_model
from kivo.graph.reshapeknobs import TransformationParameters

__all__ = ["TransformationParameters", "generate_pruned_search_variants_model"]
