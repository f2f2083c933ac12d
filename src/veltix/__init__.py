"""veltix: model-optimisation algorithms for the velto framework.

The package root stays light: `SmashConfig` (the host's configuration, with this package's
algorithms registered) is loaded on first use.
"""

from typing import Any

__all__ = ["SmashConfig"]


def __getattr__(name: str) -> Any:
    if name == "SmashConfig":
        import veltix.algorithms.registry  # noqa: F401 - registers the algorithms with the host
        from velto.config.smash_config import SmashConfig

        return SmashConfig
    raise AttributeError(f"module 'veltix' has no attribute {name!r}")
