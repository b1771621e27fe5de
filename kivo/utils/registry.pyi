from collections.abc import Callable
from typing import Any, TypeAlias, Union


TRegistryValidator: TypeAlias = Callable[[Any], bool]

class Registry(dict):
    """
    Implement registry pattern logic with specified validators for key/value.
    """

    def __init__(self, key_validator: Union[Callable[[Any], bool], None] = None, value_validator: Union[Callable[[Any], bool], None] = None) -> None:
        """
        Args:
            key_validator: Validator for registry keys (None by default).
            value_validator: Validator for registry values (None by default).
        """

    def add_item(self, key: Any) -> Callable[..., Any]:
        """
        Decorator for adding data to a registry.

        Args:
            key: Key of new item.

        Returns:
            Decorator function.
        """

    def __setitem__(self, key: Any, value: Any) -> None: ...

class RegistryWithStrKeys(Registry):
    """Registry with str keys."""

    def __init__(self, value_validator: Union[Callable[[Any], bool], None] = None) -> None:
        """
        Args:
            value_validator: Validator for registry values (None by default).
        """

__all__: list = ['TRegistryValidator', 'Registry', 'RegistryWithStrKeys']
