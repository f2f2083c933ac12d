"""Diffusion training support: noise schedulers, per-family prediction, latent hooks."""
