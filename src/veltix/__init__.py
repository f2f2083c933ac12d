"""veltix: model-optimisation algorithms for the velto framework."""
