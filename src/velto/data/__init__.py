"""The host's data modules."""
