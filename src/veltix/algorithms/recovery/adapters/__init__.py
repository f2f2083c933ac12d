"""Adapters: the parameters a recoverer makes trainable (bias, norm, head, LoRA)."""
