"""Channel gates: where they stand in a traced graph and how they act on a replayed call."""
