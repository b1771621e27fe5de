from typing import Any


class RunningMeanLogger:
    """Tracks running mean value."""

    def __init__(self, momentum: float = 0.9) -> None: ...

    @property
    def running_value(self) -> Any:
        """The running mean; None until the first value."""

    @running_value.setter
    def running_value(self, value: Any) -> None: ...
