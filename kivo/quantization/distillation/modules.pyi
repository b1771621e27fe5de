import kivo.distillation.teacherbridge
from kivo.distillation.teacherbridge import (
    Teacherbridge as Teacherbridge
)


class QuantDistillationModule(kivo.distillation.teacherbridge.Teacherbridge):
    """
    Tells the quantization procedures which tensors to use for distillation.

    Insert it into the model and call it on every tensor to distill. One instance may be
    called many times, and the model may hold many instances.
    """

__all__: list = ['QuantDistillationModule']
