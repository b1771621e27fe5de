"""Nested-argument walk: kivo against the same walk written in Python, measured in one run."""
import timeit

import torch

from kivo.utils.nestwalker import apply_to_types


def python_apply_to_types(obj, fn, types, apply_to_self=True):
    if apply_to_self and isinstance(obj, types):
        obj = fn(obj)
    if isinstance(obj, (list, tuple, set, frozenset)):
        return type(obj)([python_apply_to_types(o, fn, types) for o in obj])
    if isinstance(obj, dict):
        return type(obj)(
            [(python_apply_to_types(k, fn, types), python_apply_to_types(v, fn, types)) for k, v in obj.items()]
        )
    return obj


t = torch.ones(1)
args = ([t, (t, 1, 2.0)], {"a": t, "b": [t, t, {"c": (t,)}]}, "name", None)
identity = lambda x: x  # noqa: E731
n = 20000
base = min(timeit.repeat(lambda: python_apply_to_types(args, identity, torch.Tensor), number=n, repeat=5))
ours = min(timeit.repeat(lambda: apply_to_types(args, identity, torch.Tensor), number=n, repeat=5))
print(f"apply_to_types: kivo / python = {ours / base:.2f}  ({ours / n * 1e6:.2f} us vs {base / n * 1e6:.2f} us per call)")
