"""A model together with the configuration it is meant for, not smashed."""

from __future__ import annotations

from typing import Any

from velto.config.smash_config import SmashConfig


class VeltoModel:
    """Wraps `model` with `smash_config` without applying it. Calling it calls the model through its
    `__call__` attribute; other attributes are the model's."""

    def __init__(self, model: Any, smash_config: SmashConfig | None = None) -> None:
        self.model = model
        self.smash_config = SmashConfig() if smash_config is None else smash_config

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.model.__call__(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        if name in ("model", "smash_config") or name.startswith("__"):
            raise AttributeError(name)
        return getattr(self.model, name)
