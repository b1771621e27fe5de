"""Match and transform patterns of quantizable subgraphs."""
