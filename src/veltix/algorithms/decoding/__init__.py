"""Decoding algorithms for autoregressive generators."""
