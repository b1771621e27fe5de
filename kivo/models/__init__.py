"""Model building blocks and searchable operations."""
from kivo.models.operations import ConvBN
