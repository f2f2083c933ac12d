"""Algorithm packages of veltix, by group."""

# The helpers that algorithms attach to a model, by attribute, with what messages call them; innermost
# first, which is the order in which the host applies their groups (pruner, cacher, resampler, enhancer,
# decoder). Within one smash each helper wraps what the helpers before it wrapped; the algorithms' own
# checks and the smash entry read this table.
HELPERS = {
    "prompt_trim_helper": "prompt trimmer",
    "step_driver": "cache driver",
    "flux_step_driver": "cache driver",
    "resampling_helper": "resampler",
    "upscale_helper": "upscaler",
    "zipar_helper": "ZipAR generator",
}
HELPER_ATTRIBUTES = tuple(HELPERS)
