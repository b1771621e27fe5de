"""Searchable operations: the registries, the choice point and its search block container, operation modules."""
from kivo.models.operations.verbcatalog import (
    GLOBAL_ACTIVATION_FUNCTION_REGISTRY,
    SEARCHABLE_OPS_REGISTRY,
    get_searchable_op_class_with_params,
    reg_activation_class,
    reg_activation_class_decorator,
    register_searchable_op,
)
from kivo.models.operations.common_operations import ConvBN, SearchableMobileInvertedBottleneck, SkipConnection
from kivo.models.operations.choiceactbox import SearchableOperationsContainer
from kivo.models.operations.choicebox import Choicebox
