"""Enhancers: post-processing of generated outputs."""
