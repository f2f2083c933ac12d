"""Stand-in for the sibling step-schedule factory: build a step schedule by name."""

from __future__ import annotations

import inspect
from importlib import import_module
from typing import Any

# name -> (module below veltix.algorithms.caching.schedule, class)
SCHEDULES: dict[str, tuple[str, str]] = {
    "periodic": ("interval_schedule", "IntervalSchedule"),
    "adaptive": ("threshold_schedule", "ThresholdSchedule"),
    "auto": ("speed_target_schedule", "SpeedTargetSchedule"),
}

_BY_NAME = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)


def create_schedule(schedule_name: str, **params: Any) -> Any:
    """A new schedule for `schedule_name`: "periodic", "adaptive" or "auto".

    Of `params` the schedule receives those its constructor declares (all of them if it takes
    arbitrary keywords); with none, it is built with its defaults. Its errors pass out.
    """
    if not isinstance(schedule_name, str) or schedule_name not in SCHEDULES:
        names = ", ".join(map(repr, SCHEDULES))
        raise ValueError(f"Unknown schedule {schedule_name!r}; expected one of {names}.")
    module, class_name = SCHEDULES[schedule_name]
    cls = getattr(import_module(f"{__package__}.{module}"), class_name)
    parameters = inspect.signature(cls.__init__).parameters.values()
    if not any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters):
        declared = {p.name for p in parameters if p.kind in _BY_NAME}
        params = {key: value for key, value in params.items() if key in declared}
    return cls(**params)
