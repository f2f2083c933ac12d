"""Stand-in for the host framework's logger and a context that sets its verbosity."""

from __future__ import annotations

import logging
from types import TracebackType

# A plain standard-library logger: `debug`, `info`, `warning` and `error` each take one message.
velto_logger = logging.getLogger("velto")


class VeltoLoggerContext:
    """Within the context the host logs at INFO level when `verbose`, else only warnings and errors.

    The previous level is restored on exit, so contexts nest.
    """

    def __init__(self, verbose: bool) -> None:
        self.verbose = verbose
        self._previous_level: int | None = None

    def __enter__(self) -> "VeltoLoggerContext":
        self._previous_level = velto_logger.level
        velto_logger.setLevel(logging.INFO if self.verbose else logging.WARNING)
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        velto_logger.setLevel(self._previous_level)
