"""Stand-in for the host framework's data modules."""
