"""Stand-in for the sibling adapters package and its base. Adapters: the parameters a recoverer makes trainable (bias,
norm, head, LoRA).

An adapter is a class used without instances: the recoverer calls its class-level operations
`get_hyperparameters(task_name)`, `pre_smash_hook(model, smash_config, seed=None)` and
`activate(model, smash_config, seed=None)`, and names it in logs and keys by `adapter_prefix`.
"""

from __future__ import annotations

from typing import Any, ClassVar


class VeltoAdapter:
    """Base of the adapters. Its pre-smash hook does nothing; adapters that must see the model
    before compression override it."""

    adapter_prefix: ClassVar[str]

    @classmethod
    def pre_smash_hook(cls, model: Any, smash_config: Any, seed: int | None = None) -> None:
        """Runs on the uncompressed model before the other algorithms; nothing by default."""
