import enum


class SimpleSamplePolicy(enum.Enum):
    """
    Enum with simplest policies.

    Each member names how many of a block's N operations are sampled; turn one into a policy
    with `NasForwardBackwardPolicy.create_from_policy_enum`.

    - DARTS: (N, N, N), every operation runs in every forward pass and every operation weight
      is updated, as in the DARTS method.
    - FORWARD_PROXYLESS_BACKWARD_DARTS: (1, N, N), model-parameter training runs one sampled
      operation per block; architecture training uses the DARTS update rule.
    - PROXYLESS_BINARY: (1, 2, 2), model-parameter training runs one sampled operation;
      architecture training samples two and runs both.
    - PROXYLESS_EFFICIENT: (1, 1, 2), the ProxylessNAS scheme: architecture training samples
      two, runs one of them and updates the weights of both; the search block's default.
    - PROXYLESS_EFFICIENT_FULL_UPDATES: (1, 1, N), as PROXYLESS_EFFICIENT, but architecture
      training computes gradients for the weights of all operations.

    The triples are (train_fw, arch_fw, arch_bw).
    """

    DARTS = 0
    """(N, N, N): every operation runs and every weight is updated."""

    FORWARD_PROXYLESS_BACKWARD_DARTS = 1
    """
    (1, N, N): one operation trains the model; architecture training as DARTS.
    """

    PROXYLESS_BINARY = 2
    """(1, 2, 2): architecture training samples two and runs both."""

    PROXYLESS_EFFICIENT = 3
    """
    (1, 1, 2): architecture training samples two, runs one and updates both (default).
    """

    PROXYLESS_EFFICIENT_FULL_UPDATES = 4
    """
    (1, 1, N): as PROXYLESS_EFFICIENT, with gradients for every operation's weight.
    """

class NasForwardBackwardPolicy:
    """
    NasForwardBackwardPolicy class.

    A container of three integers that select the sampling algorithm of a search block of
    `operations_count` operations:

    - train_fw: operations run in the forward pass while model parameters are trained;
    - arch_fw: operations run in the forward pass while architecture parameters are trained;
    - arch_bw: operations whose weights receive gradients while architecture parameters are
      trained (those not run forward have their outputs computed in the backward pass).
    """

    def __init__(self, operations_count: int, train_fw: int, arch_fw: int, arch_bw: int) -> None: ...

    @property
    def operations_count(self) -> int:
        """Operations count."""

    @property
    def policy(self) -> tuple[int, int, int]:
        """Policy values as tuple."""

    @classmethod
    def create_from_policy_enum(cls, operations_count: int, policy_enum: SimpleSamplePolicy) -> NasForwardBackwardPolicy:
        """Creates NasForwardBackwardPolicy from SimpleSamplePolicy enum."""

__all__: list = ['SimpleSamplePolicy', 'NasForwardBackwardPolicy']
