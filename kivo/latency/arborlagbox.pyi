"""The latency container of a search space model and its stored form."""

import os
from typing import Union


class Arborlagbox:
    """
    Latency container: the latency type, the constant latency outside the search blocks, and
    one latency per operation of every search block, in block order.

    The per-block list is held as given (not copied); the stored form is a pickled dictionary
    with the keys "constant_latency", "operations_latencies" and "latency_type".
    """

    def __init__(self, latency_type: Union[str, None], constant_latency: float, operations_latencies: list[list[float]]) -> None:
        """
        Args:
            latency_type: name of the latency type ("mmac", "cpu", ...), or None.
            constant_latency: latency outside the search blocks (stored as a float).
            operations_latencies: one list of operation latencies per search block.
        """

    @property
    def latency_type(self) -> Union[str, None]:
        """The latency type name, or None."""

    @property
    def constant_latency(self) -> float:
        """The latency outside the search blocks."""

    @property
    def operations_latencies(self) -> list[list[float]]:
        """The per-block list of operation latencies itself (not a copy)."""

    @classmethod
    def load_from_file(cls, filename: Union[str, 'os.PathLike']) -> Arborlagbox:
        """
        Load a container saved by save_to_file.

        Only numbers, strings, lists, dictionaries and NumPy scalars are read back: any
        other object in the stream raises pickle.UnpicklingError before it is made.
        """

    @classmethod
    def load_from_bytes(cls, data: bytes) -> Arborlagbox:
        """
        Load a container from the bytes of save_to_bytes (or of a saved file), with the
        same restriction as load_from_file.
        """

    def save_to_file(self, filename: Union[str, 'os.PathLike']) -> None:
        """Write the container's stored form (pickle protocol 3) to `filename`."""

    def save_to_bytes(self) -> bytes:
        """The container's stored form as bytes."""

    def __str__(self) -> str: ...

    def __repr__(self) -> str: ...

__all__: list = ['Arborlagbox']
