"""Test-only stand-in for the vLLM serving engine: the pieces its quantization plug-ins use."""
