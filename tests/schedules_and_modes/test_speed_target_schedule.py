"""SpeedTargetSchedule: cache-order lookups, the reference schedule and its resampling."""
import copy
import inspect
import math
import subprocess
import sys

import pytest
from fixtures.isolation import outcome

from veltix.algorithms.caching.schedule import cache_order
from veltix.algorithms.caching.schedule import speed_target_schedule as module
from veltix.algorithms.caching.schedule.factory import create_schedule
from veltix.algorithms.caching.schedule.speed_target_schedule import SpeedTargetSchedule

ORDER_8 = [4, 2, 6, 1, 3, 5, 7]
SPEED_MESSAGE = "The parameter `speed_factor` must be between 0.0 and 1.0."
OBJECTIVE_MESSAGE = "The parameter `objective` must be either 'fidelity' or 'quality'."


def with_orders(orders, **params):
    schedule = SpeedTargetSchedule(**params)
    schedule.cache_orders = orders
    return schedule


@pytest.mark.parametrize(
    "orders, factor, num_steps, expected",
    [
        ({8: ORDER_8}, 0.5, 8, [1, 0, 0, 1, 0, 1, 0, 1]),
        ({8: ORDER_8}, 0.5, 12, [1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1]),
        ({8: ORDER_8}, 0.5, 5, [1, 1, 0, 1, 1]),  # one step appended
        ({8: ORDER_8}, 0.1, 5, [1, 0, 0, 0, 1]),
        ({6: [1, 2, 3, 4, 5]}, 0.5, 4, [1, 1, 0, 1]),  # both accumulators end at 0.9999999999999999
        ({50: list(range(1, 50))}, 0.01, 28, [1] + [0] * 26 + [1]),
        ({8: ORDER_8}, 1.0, 8, [1] * 8),
        ({8: ORDER_8}, 1.0, 13, [1] * 13),
        ({8: ORDER_8}, 0.5, 1, [1]),
        # not a stored count: the largest stored count, not the nearest
        ({4: [1, 2, 3], 8: ORDER_8}, 0.5, 5, [1, 1, 0, 1, 1]),
        ({8: [1, 2, 3, 4, 5, 6, 7], 5: [4, 2, 1, 3]}, 0.5, 5, [1, 0, 0, 1, 0]),  # stored count: ratio 1
    ],
)
def test_worked_schedules(orders, factor, num_steps, expected):
    schedule = with_orders(orders, speed_factor=factor)
    schedule.reset(num_steps)
    assert schedule.schedule == expected and len(schedule) == num_steps
    assert all(type(entry) is int for entry in schedule.schedule)


def test_rescale_keyword_lasts_one_call():
    schedule = with_orders({8: ORDER_8})
    schedule.rescale(5, speed_factor=0.1, start_step=3)
    assert schedule.schedule == [1, 0, 0, 0, 1] and schedule.speed_factor == 0.5
    schedule.reset(5)
    assert schedule.schedule == [1, 1, 0, 1, 1]
    for bad in (0.0, float("nan"), 1.5):
        with pytest.raises(ValueError) as err:
            schedule.rescale(5, speed_factor=bad)
        assert str(err.value) == SPEED_MESSAGE and schedule.schedule == [1, 1, 0, 1, 1]
    with pytest.raises(TypeError):
        schedule.rescale(5, speed_factor="fast")


def test_rescale_failures():
    schedule = with_orders({8: ORDER_8})
    with pytest.raises(IndexError):
        schedule.reset(0)
    assert schedule.schedule == [1, 0, 0, 1, 0, 1, 0, 1]  # the reference schedule stays
    schedule = with_orders({3: [1, 9]})
    with pytest.raises(IndexError):
        schedule.reset(3)
    schedule = with_orders({})
    with pytest.raises(ValueError):
        schedule.reset(3)
    assert schedule.schedule == []
    with pytest.raises(TypeError):
        schedule.reset(3.0)


class Unchecked(SpeedTargetSchedule):
    """Accepts every speed factor, as a subclass may."""

    def _validate_speed_factor(self, speed_factor):
        pass


@pytest.mark.parametrize(
    "factor, expected",
    [
        (math.nan, "ValueError: cannot convert float NaN to integer"),
        (math.inf, "OverflowError: cannot convert float infinity to integer"),
        (-math.inf, "OverflowError: cannot convert float infinity to integer"),
        (1e300, "[1, 1, 1, 1, 1, 1, 1, 1]"),  # no step served
        (-1e300, "[1, 0, 0, 0, 0, 0, 0, 0]"),  # every step of the order served
    ],
)
def test_unchecked_speed_factors_count_as_python_ints(factor, expected):
    schedule = Unchecked()
    schedule.cache_orders = {8: ORDER_8}
    schedule.schedule = ["before"]

    def rescale():
        schedule.rescale(8, speed_factor=factor)
        return schedule.schedule

    assert outcome(rescale) == expected
    assert "Error" not in expected or schedule.schedule == ["before"]


PLAIN = ("FIDELITY_", "QUALITY_")
MIDPOINT = ("MIDPOINT_FIDELITY_", "MIDPOINT_QUALITY_")


@pytest.mark.parametrize(
    "objective, cache_mode, prefix",
    [
        ("fidelity", "default", "FIDELITY_"),
        ("quality", "taylor", "QUALITY_"),
        ("fidelity", "ab", "FIDELITY_"),
        ("quality", "bdf", "QUALITY_"),
        ("fidelity", "midpoint", "MIDPOINT_FIDELITY_"),
        ("quality", "midpoint", "MIDPOINT_QUALITY_"),
    ],
)
def test_table_set_choice(objective, cache_mode, prefix):
    schedule = SpeedTargetSchedule("FluxPipeline", "FlowMatchEulerDiscreteScheduler", 0.5, objective, cache_mode)
    expected = getattr(cache_order, prefix + "CACHE_ORDERS")["FluxPipeline"]["FlowMatchEulerDiscreteScheduler"]
    assert schedule.cache_orders is expected


@pytest.fixture
def tables(monkeypatch):
    """Small tables in place of the fidelity set, as the module reads them at call time."""
    orders = {
        "PipeA": {"SchedA": {4: [1, 2, 3]}, "SchedB": {4: [3, 2, 1]}},
        "PipeB": {"SchedB": {6: [1, 2, 3, 4, 5]}},
        "PipeC": {"SchedC": {5: [1, 2, 3, 4]}},
    }
    monkeypatch.setattr(module, "FIDELITY_CACHE_ORDERS", orders)
    monkeypatch.setattr(module, "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL", {"PipeA": "SchedA", "PipeB": "SchedB"})
    monkeypatch.setattr(module, "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER", {"SchedB": "PipeB", "SchedC": "PipeC"})
    monkeypatch.setattr(module, "FIDELITY_DEFAULT_SCHEDULER", "SchedC")
    return orders


@pytest.mark.parametrize(
    "model_name, scheduler_name, found",
    [
        ("PipeA", "SchedB", ("PipeA", "SchedB")),  # both have orders
        ("PipeA", "SchedX", ("PipeA", "SchedA")),  # the pipeline's default scheduler
        ("PipeA", "SchedC", ("PipeA", "SchedA")),  # the pipeline keeps its own orders
        ("PipeX", "SchedB", ("PipeB", "SchedB")),  # the scheduler's default pipeline
        ("PipeX", "SchedX", ("PipeC", "SchedC")),  # the set's default scheduler
        ("", "", ("PipeC", "SchedC")),
    ],
)
def test_lookup_fallbacks(tables, model_name, scheduler_name, found):
    schedule = SpeedTargetSchedule(model_name, scheduler_name)
    pipeline, scheduler = found
    assert schedule.cache_orders is tables[pipeline][scheduler]
    assert (schedule.model_name, schedule.scheduler_name) == (model_name, scheduler_name)


def test_lookup_key_errors(tables, monkeypatch):
    tables["PipeD"] = {"SchedD": {4: [1, 2, 3]}}  # no default scheduler
    with pytest.raises(KeyError, match="PipeD"):
        SpeedTargetSchedule("PipeD", "SchedX")
    schedule = SpeedTargetSchedule("PipeA", "SchedA")
    monkeypatch.setattr(module, "FIDELITY_DEFAULT_SCHEDULER", "SchedY")
    with pytest.raises(KeyError, match="SchedY"):
        schedule.set_params(model_name="PipeX", scheduler_name="SchedX")
    assert schedule.model_name == "PipeX" and schedule.cache_orders is tables["PipeA"]["SchedA"]
    with pytest.raises(TypeError):
        schedule.set_params(model_name=None)
    assert schedule.model_name is None and schedule.cache_orders is tables["PipeA"]["SchedA"]
    assert schedule._get_cache_orders("PipeA", "SchedB", "fidelity") is tables["PipeA"]["SchedB"]


def test_set_params(tables):
    schedule = SpeedTargetSchedule("PipeA", "SchedA")
    schedule.reset(4)
    schedule.set_params(speed_factor=1, scheduler_name="SchedB", cache_interval=3)
    assert schedule.speed_factor == 1 and type(schedule.speed_factor) is int  # stored as given
    assert schedule.cache_orders is tables["PipeA"]["SchedB"] and schedule.schedule == [1, 0, 0, 1]
    schedule.reset(4)
    assert schedule.schedule == [1] * 4
    schedule.set_params()  # validates and looks up again
    assert schedule.cache_orders is tables["PipeA"]["SchedB"]

    with pytest.raises(ValueError) as err:
        schedule.set_params(speed_factor=0.25, objective="Quality")
    assert str(err.value) == OBJECTIVE_MESSAGE
    assert schedule.speed_factor == 0.25 and schedule.objective == "fidelity"
    with pytest.raises(ValueError, match="speed_factor"):
        schedule.set_params(speed_factor=0, model_name="PipeB")
    assert schedule.speed_factor == 0.25 and schedule.model_name == "PipeA"
    schedule.set_params(objective="quality", cache_mode="midpoint")
    assert schedule.cache_orders is cache_order.MIDPOINT_QUALITY_CACHE_ORDERS["FluxPipeline"][
        "FlowMatchEulerDiscreteScheduler"
    ]


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({"speed_factor": 0.0}, ValueError, SPEED_MESSAGE),
        ({"speed_factor": float("nan")}, ValueError, SPEED_MESSAGE),
        ({"speed_factor": 1.01}, ValueError, SPEED_MESSAGE),
        ({"speed_factor": 0.0, "objective": "speed"}, ValueError, SPEED_MESSAGE),
        # refused at construction rather than at every later set_params
        ({"objective": "Fidelity"}, ValueError, OBJECTIVE_MESSAGE),
        ({"objective": "fast"}, ValueError, OBJECTIVE_MESSAGE),
        ({"speed_factor": "0.5"}, TypeError, None),
        ({"speed_factor": None}, TypeError, None),
        ({"model_name": None}, TypeError, None),
        ({"cache_mode": 1}, TypeError, None),
        ({"num_steps": 8}, TypeError, None),
    ],
)
def test_constructor_validation(params, error, message):
    with pytest.raises(error) as err:
        SpeedTargetSchedule(**params)
    if message:
        assert str(err.value) == message


def test_new_schedule_factory_and_deep_copy():
    schedule = SpeedTargetSchedule()
    assert (schedule.model_name, schedule.scheduler_name, schedule.speed_factor) == ("", "", 0.5)
    assert (schedule.objective, schedule.cache_mode, schedule.schedule) == ("fidelity", "default", [])
    schedule = SpeedTargetSchedule(speed_factor=1)
    assert schedule.speed_factor == 1.0 and type(schedule.speed_factor) is float
    assert str(inspect.signature(SpeedTargetSchedule)) == (
        "(model_name: str = '', scheduler_name: str = '', speed_factor: float = 0.5, "
        "objective: str = 'fidelity', cache_mode: str = 'default')"
    )
    built = create_schedule("auto", model_name="StableDiffusionPipeline", scheduler_name="DDIMScheduler",
                            speed_factor=0.4, objective="quality", cache_mode="ab", cache_interval=2)
    assert type(built) is SpeedTargetSchedule and built.speed_factor == 0.4
    assert built.cache_orders is cache_order.QUALITY_CACHE_ORDERS["StableDiffusionPipeline"]["DDIMScheduler"]
    built.reset(50)
    assert sum(built.schedule) == 20 and built.schedule[0] == 1
    clone = copy.deepcopy(built)
    clone.schedule[1] = 7
    assert built.schedule[1] != 7


def test_a_missing_table_fails_the_import():
    # An extension module loads once per process: try it in a fresh interpreter.
    code = (
        "from veltix.algorithms.caching.schedule import cache_order\n"
        "del cache_order.MIDPOINT_QUALITY_DEFAULT_SCHEDULER\n"
        "try:\n"
        "    import veltix.algorithms.caching.schedule.speed_target_schedule\n"
        "except ImportError as err:\n"
        "    print(err, err.__cause__)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "MIDPOINT_QUALITY_DEFAULT_SCHEDULER" in result.stdout
