"""Architecture search core."""
from kivo.core.search_space import SearchSpace
