"""Stand-in for the ZipAR generator of Janus LlamaGen models.

The real generator installs parallel row decoding on the model in place; this one only records what
it was built with and whether it is enabled, which is all the decoding algorithm relies on.
"""

from __future__ import annotations

from typing import Any

from veltix._native import WeakRef


class JanusZipARGenerator:
    """ZipAR parallel decoding for `model`, with `window_size` token columns between decoding heads."""

    def __init__(self, model: Any, *, window_size: int) -> None:
        # The model holds its generator (`zipar_helper`): the generator refers to the model weakly, so a
        # dropped model is freed at once. Copies refer to the copied model.
        self._model = WeakRef(model)
        self.window_size = window_size
        self.enabled = False

    @property
    def model(self) -> Any:
        return self._model()

    def enable(self) -> None:
        self.enabled = True

    def disable(self) -> None:
        self.enabled = False
