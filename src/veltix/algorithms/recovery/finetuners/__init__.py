"""Finetuners: training runs over whatever parameters were left trainable.

`VeltoFinetuner`, a stand-in for the sibling finetuner base, is the base of the finetuner classes, which are used as classes (never
instantiated) through their class-level `get_hyperparameters` and `finetune`. The package stays
light: the finetuners live in their own modules.
"""


class VeltoFinetuner:
    """Base of the finetuners: `get_hyperparameters(**override_defaults)` declares the finetuner's
    hyperparameters, `finetune(model, smash_config, seed, recoverer)` trains and returns the model."""
