"""Distillation markers."""
from kivo.distillation.teacherbridge import Teacherbridge
