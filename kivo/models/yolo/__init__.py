"""YOLO-style blocks whose child names the YOLO transforms rely on."""
from kivo.models.yolo.blocks import C3, BottleNecksSequence, Bottleneck, ConvBNActivation
