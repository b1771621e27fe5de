"""Sampling policies: the five named schemes and the validated (train_fw, arch_fw, arch_bw) triple."""
import copy
import enum
import pickle
import re

import pytest

from kivo.core import choicerule
from kivo.core.choicerule import NasForwardBackwardPolicy, SimpleSamplePolicy

P = SimpleSamplePolicy
FORWARD = "Number of forward paths in block should be in range of [1, operations_count], got: "
BACKWARD = "Number of backward paths in block should be in range of [2, operations_count], got: "


def test_surface():
    assert choicerule.__all__ == ["SimpleSamplePolicy", "NasForwardBackwardPolicy"]
    assert issubclass(P, enum.Enum) and P.__doc__.startswith("Enum with simplest policies.")
    assert [(m.name, m.value) for m in P] == [
        ("DARTS", 0), ("FORWARD_PROXYLESS_BACKWARD_DARTS", 1), ("PROXYLESS_BINARY", 2),
        ("PROXYLESS_EFFICIENT", 3), ("PROXYLESS_EFFICIENT_FULL_UPDATES", 4),
    ]
    assert P.PROXYLESS_EFFICIENT != 3
    assert NasForwardBackwardPolicy.__doc__.startswith("NasForwardBackwardPolicy class.")
    doc = NasForwardBackwardPolicy.create_from_policy_enum.__doc__
    assert doc == "Creates NasForwardBackwardPolicy from SimpleSamplePolicy enum."
    assert NasForwardBackwardPolicy.policy.__doc__ == "Policy values as tuple."
    assert NasForwardBackwardPolicy.operations_count.__doc__ == "Operations count."


def enum_policy(count, member):
    return lambda: NasForwardBackwardPolicy.create_from_policy_enum(count, member)


def direct(count, *sizes):
    return lambda: NasForwardBackwardPolicy(count, *sizes)


# (how the policy is made, the policy triple it gives or the error it raises)
CASES = [
    (enum_policy(2, P.DARTS), (2, 2, 2)),
    (enum_policy(2, P.FORWARD_PROXYLESS_BACKWARD_DARTS), (1, 2, 2)),
    (enum_policy(2, P.PROXYLESS_BINARY), (1, 2, 2)),
    (enum_policy(2, P.PROXYLESS_EFFICIENT), (1, 1, 2)),
    (enum_policy(2, P.PROXYLESS_EFFICIENT_FULL_UPDATES), (1, 1, 2)),
    (enum_policy(5, P.DARTS), (5, 5, 5)),
    (enum_policy(5, P.FORWARD_PROXYLESS_BACKWARD_DARTS), (1, 5, 5)),
    (enum_policy(5, P.PROXYLESS_BINARY), (1, 2, 2)),
    (enum_policy(5, P.PROXYLESS_EFFICIENT), (1, 1, 2)),
    (enum_policy(5, P.PROXYLESS_EFFICIENT_FULL_UPDATES), (1, 1, 5)),
    (direct(3, 1, 3, 2), (1, 3, 2)),
    (direct(3, True, 1, 2), (True, 1, 2)),  # bool is an int
    (direct(3, 1, 1, 1), (ValueError, BACKWARD + "1")),
    (direct(3, 0, 1, 2), (ValueError, FORWARD + "0")),
    (direct(3, 1, 4, 2), (ValueError, FORWARD + "4")),
    (direct(3, 1, 1, 4), (ValueError, BACKWARD + "4")),
    (direct(3, 1.5, 1, 1), (TypeError, "Policy_values should be an iterable over int's, but it contains element of type <class 'float'>.")),
    (direct(3, 1, 1, 2.0), (TypeError, "Policy_values should be an iterable over int's, but it contains element of type <class 'float'>.")),
    (direct(3.0, 1, 1, 2), (TypeError, "Expected operations_count to be int, got: <class 'float'>.")),
    (direct(1, 1, 1, 2), (ValueError, "Number of operations should be at least 2 to make choice during NAS, got: 1")),
    (enum_policy(3.0, P.DARTS), (TypeError, "Expected operations_count to be int, got: <class 'float'>")),
    (enum_policy(1, P.PROXYLESS_BINARY), (ValueError, "Number of operations should be at least 2 to make choice during NAS, got: 1")),
    (enum_policy(4, 3), (TypeError, "Unknown policy_enum: expected one from SamplePolicy, got: <class 'int'>")),
    (enum_policy(4, "DARTS"), (TypeError, "Unknown policy_enum: expected one from SamplePolicy, got: <class 'str'>")),
]


@pytest.mark.parametrize("make, outcome", CASES)
def test_policy_table(make, outcome):
    if isinstance(outcome[0], type):
        error, message = outcome
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            make()
    else:
        policy = make()
        assert policy.policy == outcome and type(policy.policy) is tuple
        assert (policy._train_fw, policy._arch_fw, policy._arch_bw) == outcome


def test_policy_reads_are_fresh_and_read_only():
    policy = NasForwardBackwardPolicy(3, 1, 1, 2)
    assert policy.policy == policy.policy and policy.policy is not policy.policy
    for name in ("policy", "operations_count"):
        with pytest.raises(AttributeError):
            setattr(policy, name, 1)


def test_create_from_policy_enum_builds_the_class_it_is_called_on():
    class Mine(NasForwardBackwardPolicy):
        pass

    policy = Mine.create_from_policy_enum(operations_count=4, policy_enum=P.PROXYLESS_EFFICIENT)
    assert type(policy) is Mine and policy.operations_count == 4


def test_a_grown_block_keeps_the_sizes():
    policy = NasForwardBackwardPolicy.create_from_policy_enum(3, P.DARTS)
    policy._operations_count = 5  # as a block does when it is extended
    assert policy.operations_count == 5 and policy.policy == (3, 3, 3)


def test_copies():
    policy = NasForwardBackwardPolicy(operations_count=4, train_fw=1, arch_fw=3, arch_bw=2)
    for clone in (copy.deepcopy(policy), pickle.loads(pickle.dumps(policy))):
        assert type(clone) is NasForwardBackwardPolicy and clone.policy == (1, 3, 2) and clone.operations_count == 4
    assert pickle.loads(pickle.dumps(P.DARTS)) is P.DARTS and copy.deepcopy(P.DARTS) is P.DARTS
