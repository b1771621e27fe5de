def prepare_seed(seed: int) -> None:
    """
    Seed the random generators of Python's `random`, of NumPy and of torch (every device)
    with `seed`.
    """

def prepare_cuda(benchmark: bool = False, deterministic: bool = False) -> None:
    """
    Set the cuDNN switches: `benchmark` lets cuDNN pick the fastest algorithms (runs may differ),
    `deterministic` restricts it to reproducible ones.
    """

__all__: list = ['prepare_seed', 'prepare_cuda']
