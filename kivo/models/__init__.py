"""Model building blocks and searchable operations."""
from kivo.models.operations import ConvBN
from kivo.models.arbornet import Arbornet
