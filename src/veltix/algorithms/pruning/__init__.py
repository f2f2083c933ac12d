"""Pruning algorithms."""
