"""Stand-in for the host framework `velto`: the parts of its interface that `veltix` calls.

The package root stays light; `SmashConfig` and `VeltoModel` are loaded on first use.
"""

from typing import Any

__all__ = ["SmashConfig", "VeltoModel"]


def __getattr__(name: str) -> Any:
    if name == "SmashConfig":
        from velto.config.smash_config import SmashConfig

        return SmashConfig
    if name == "VeltoModel":
        from velto.engine.velto_model import VeltoModel

        return VeltoModel
    raise AttributeError(f"module 'velto' has no attribute {name!r}")
