from typing import Any, Union


def get_argument(arg_pos: int, arg_key: str, args: tuple[Any, ...], kwargs: Union[dict[str, Any], None] = None, default_value: Any = None) -> Any:
    """
    Return the value of a call's argument: the positional argument at `arg_pos` when the call
    passed that many, else the keyword argument `arg_key`, else `default_value`.
    """
