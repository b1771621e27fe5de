"""MobileNet-style stems and heads that report their multiply-accumulate counts."""
from kivo.models.mobilenet.heads import ArcfaceHead, MobileNetBaseHead
from kivo.models.mobilenet.stems import MobileNetBaseStem, MobileNetCifarStem
