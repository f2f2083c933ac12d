"""Cache-order tables and the list-valued schedule builders of the caching utilities."""

import pytest

from veltix.algorithms.caching.schedule import cache_order
from veltix.algorithms.caching.utils import create_interval_schedule, create_speed_target_schedule

PREFIXES = ["FIDELITY_", "QUALITY_", "MIDPOINT_FIDELITY_", "MIDPOINT_QUALITY_"]


def table_set(prefix):
    return [
        getattr(cache_order, prefix + name)
        for name in (
            "CACHE_ORDERS",
            "DEFAULT_SCHEDULER_FOR_MODEL",
            "DEFAULT_MODEL_FOR_SCHEDULER",
            "DEFAULT_SCHEDULER",
        )
    ]


@pytest.mark.parametrize("prefix", PREFIXES)
def test_table_relations(prefix):
    orders, scheduler_for_model, model_for_scheduler, default_scheduler = table_set(prefix)
    for pipeline, schedulers in orders.items():
        assert scheduler_for_model[pipeline] in schedulers
        for by_steps in schedulers.values():
            assert by_steps
            for num_steps, order in by_steps.items():
                assert sorted(order) == list(range(1, num_steps))
                # the last step, then step 1, are the last to be served
                assert order[-2:] == [num_steps - 1, 1]
    for scheduler, pipeline in model_for_scheduler.items():
        assert scheduler in orders[pipeline]
    assert default_scheduler in model_for_scheduler
    # the fallback that the deprecated Taylor algorithm takes
    assert "EulerDiscreteScheduler" in orders[model_for_scheduler["EulerDiscreteScheduler"]]


def test_table_sets_are_distinct():
    flux = [
        table_set(p)[0]["FluxPipeline"]["FlowMatchEulerDiscreteScheduler"][28] for p in PREFIXES
    ]
    assert len({tuple(order) for order in flux}) == 4
    assert len({id(table_set(p)[0]) for p in PREFIXES}) == 4


@pytest.mark.parametrize("num_steps", [8, 28, 50])
def test_orders_spread_the_first_served_steps(num_steps):
    order = cache_order.cache_order(num_steps, 0.16, 0.08, late_first=True)
    served = order[: (num_steps - 1) // 4]
    # the steps served first are middle steps, and no two of them are neighbours
    assert all(0.16 * num_steps < s < num_steps - 1 for s in served)
    assert all(abs(a - b) > 1 for a in served for b in served if a != b)


@pytest.mark.parametrize(
    "num_steps, kwargs, expected",
    [
        (10, {}, [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]),
        (7, {}, [1, 1, 1, 0, 1, 0, 1]),
        (6, {}, [1, 1, 1, 0, 1, 0]),
        (1, {}, [1]),
        (0, {}, []),
        (8, {"start_step": 0, "cache_interval": 3}, [1, 0, 0, 1, 0, 0, 1, 1]),
        (12, {"start_step": 4, "cache_interval": 3}, [1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 1, 1]),
        (5, {"start_step": 0, "cache_interval": 1}, [1, 1, 1, 1, 1]),
    ],
)
def test_interval_schedule(num_steps, kwargs, expected):
    assert create_interval_schedule(num_steps, **kwargs) == expected


@pytest.mark.parametrize("kwargs", [{"cache_interval": 0}, {"start_step": -1}])
def test_interval_schedule_refuses_bad_settings(kwargs):
    with pytest.raises(ValueError):
        create_interval_schedule(10, **kwargs)


ORDER_8 = {8: [4, 2, 6, 1, 3, 5, 7]}


@pytest.mark.parametrize(
    "num_steps, speed_factor, orders, expected",
    [
        (8, 0.5, ORDER_8, [1, 0, 0, 1, 0, 1, 0, 1]),
        (12, 0.5, ORDER_8, [1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1]),
        (5, 0.5, ORDER_8, [1, 1, 0, 1, 1]),
        (5, 0.1, ORDER_8, [1, 0, 0, 0, 1]),
        (4, 0.5, {6: [1, 2, 3, 4, 5]}, [1, 1, 0, 1]),  # rounding leaves two steps to append
        (
            12,
            0.5,
            {8: ORDER_8[8], 4: [1, 2, 3]},
            [1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1],
        ),  # largest count
        (6, 1.0, ORDER_8, [1] * 6),
    ],
)
def test_speed_target_schedule(num_steps, speed_factor, orders, expected):
    assert (
        create_speed_target_schedule(num_steps, speed_factor=speed_factor, cache_orders=orders)
        == expected
    )


@pytest.mark.parametrize("speed_factor", [0.0, 1.5, float("nan")])
def test_speed_target_schedule_refuses_bad_speed_factors(speed_factor):
    with pytest.raises(ValueError):
        create_speed_target_schedule(8, speed_factor=speed_factor, cache_orders=ORDER_8)
