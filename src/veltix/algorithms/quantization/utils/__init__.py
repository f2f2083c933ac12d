"""Helpers shared by the quantizers."""
