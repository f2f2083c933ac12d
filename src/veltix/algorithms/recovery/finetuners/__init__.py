"""Finetuners: training runs over whatever parameters were left trainable."""
