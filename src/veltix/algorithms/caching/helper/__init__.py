"""Cache drivers: wrap a pipeline so that its runs follow a schedule and a cache mode."""
