from collections.abc import Callable
import pathlib
from typing import Any, Union

import torch.utils.data.dataset


class Labelsheet(torch.utils.data.dataset.Dataset):
    """
    Dataset created from a CSV file with the fields 'filepath' (text) and 'label' (integer).

    Each item is the image at 'filepath', opened with Pillow and converted to RGB, passed through
    `transform` when one is given, paired with its label. `root_dir` is an optional path to the
    image folder that is put in front of the 'filepath' field, for datasets that lie in
    different places; it is resolved to an absolute path when the dataset is built.
    """

    def __init__(self, csv_annotation_path: Union[str, pathlib.Path], root_dir: Union[str, pathlib.Path, None] = None, transform: Union[Callable, None] = None) -> None: ...

    def __len__(self) -> int: ...

    def __getitem__(self, idx: int) -> tuple[Any, int]: ...

    __parameters__: tuple = ()

__all__: list = ['Labelsheet']
