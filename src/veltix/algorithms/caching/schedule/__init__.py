"""Step schedules: which denoising steps compute the denoiser."""
