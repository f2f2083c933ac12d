"""Step caching for diffusion pipelines: schedules, cache modes, cache drivers and algorithms."""
