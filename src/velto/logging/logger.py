"""Stand-in for the host framework's logger and a context that sets its verbosity."""

from __future__ import annotations

import logging
from types import TracebackType

# A plain standard-library logger: `debug`, `info`, `warning` and `error` each take one message.
velto_logger = logging.getLogger("velto")


class VeltoLoggerContext:
    """Within the context the host logs at INFO level when `verbose`, else only warnings and errors,
    or only from `logging_level` up when one is given.

    The previous level is restored on exit, so contexts nest.
    """

    def __init__(self, verbose: bool, logging_level: int | None = None) -> None:
        self.verbose = verbose
        self.logging_level = logging_level
        self._previous_level: int | None = None

    def __enter__(self) -> "VeltoLoggerContext":
        self._previous_level = velto_logger.level
        if self.verbose:
            level = logging.INFO
        else:
            level = logging.WARNING if self.logging_level is None else self.logging_level
        velto_logger.setLevel(level)
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        velto_logger.setLevel(self._previous_level)
