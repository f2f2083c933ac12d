"""The search agent: the best algorithm configuration for a model and its target metrics."""
