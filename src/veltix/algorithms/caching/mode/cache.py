"""Stand-in for the sibling module holding the cache-mode base: base of the cache modes."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any


class Cache(ABC):
    """A cache mode stores the predictions of computed steps and produces those of served steps.

    Drivers call every method by keyword and pass the same keywords to every mode, so each mode
    ignores the keywords it does not use. Modes do not call this base's constructor.
    """

    @abstractmethod
    def put(self, noise_pred: Any, **kwargs: Any) -> None:
        """Store the prediction of a computed step."""

    @abstractmethod
    def get(self, **kwargs: Any) -> Any:
        """Produce the prediction of a served step."""

    @abstractmethod
    def reset(self) -> None:
        """Drop every stored prediction."""

    def set_params(self, **kwargs: Any) -> None:
        """Accept any settings; a mode without settings of its own changes nothing."""
