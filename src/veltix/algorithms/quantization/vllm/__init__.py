"""Quantization methods for the vLLM serving engine."""
