"""ThresholdSchedule: one-step-ahead serve decisions from the latent changes, with a skip cap."""
import copy
import inspect

import pytest
import torch

from veltix.algorithms.caching.schedule.factory import create_schedule
from veltix.algorithms.caching.schedule.step_schedule import StepSchedule
from veltix.algorithms.caching.schedule.threshold_schedule import ThresholdSchedule


def run(schedule, latents):
    """Drive a run as the step driver does; the steps whose entry reads 1."""
    schedule.reset(len(latents))
    computed = []
    for step, latent in enumerate(latents):
        schedule.adapt_before_step(step=step, latent=latent, noise_pred=None)
        if schedule[step] == 1:
            computed.append(step)
    return computed


def scalar_latents(values):
    return [torch.full((2, 3), float(v)) for v in values]


WARM_UP = [0, 1, 2, 3, 4]


@pytest.mark.parametrize("latents", [scalar_latents([1] * 20), scalar_latents(range(0, 40, 2))],
                         ids=["constant", "linear"])
@pytest.mark.parametrize(
    "max_skip_steps, computed",
    [
        (4, WARM_UP + [10, 15]),
        (1, WARM_UP + [10, 12, 14, 16, 18]),
        (2, WARM_UP + [10, 13, 16, 19]),
        (0, WARM_UP + [10]),  # a window of 0 is the whole mask
    ],
)
def test_skip_patterns(latents, max_skip_steps, computed):
    schedule = ThresholdSchedule(max_skip_steps=max_skip_steps)
    assert run(schedule, latents) == computed
    # histories after the last step s = 19
    assert len(schedule.diff_list) == 21 and len(schedule.mask) == 16 and len(schedule.prev_latents) == 20
    assert schedule.diff_list[:2] == [0, 0] and schedule.prev_latents[7] is latents[7]
    assert all(d is True or (isinstance(d, torch.Tensor) and d.dim() == 0) for d in schedule.mask)


def test_short_runs_and_a_second_run_starts_over():
    schedule = ThresholdSchedule()
    assert run(schedule, scalar_latents([0] * 5)) == WARM_UP
    assert run(schedule, scalar_latents([0] * 6)) == WARM_UP  # only step 5 could be served...
    assert schedule.schedule == [1, 1, 1, 1, 1, 0]  # ...and it is
    schedule.reset(8)
    assert schedule.schedule == [1] * 8 and (schedule.prev_latents, schedule.diff_list, schedule.mask) == ([], [], [])


@pytest.mark.parametrize(
    "last, threshold, served",
    [
        (8.0, 0.5, True),  # D(2..4) = 1, 2, 5: |(5 + 1) / 2 - 2| == 2 * 0.5 is not greater
        (8.5, 0.5, False),  # any larger D(4) computes
        (6.0, 0.0, True),  # threshold 0: zero curvature (D(4) = 3) serves
        (6.5, 0.0, False),  # ...and any curvature computes
    ],
)
def test_straight_line_test(last, threshold, served):
    schedule = ThresholdSchedule(threshold=threshold)
    run(schedule, scalar_latents([0, 0, 1, 3, last, 0]))
    assert schedule.schedule[5] == (0 if served else 1)
    assert schedule.diff_list[3:6] == [1, 2, last - 3]


def test_zero_middle_change_serves_only_without_curvature():
    flat = ThresholdSchedule(threshold=0.5)
    run(flat, scalar_latents([0, 0, 0, 0, 0, 0]))
    bent = ThresholdSchedule(threshold=0.5)
    run(bent, scalar_latents([0, 0, 1, 1, 2, 0]))  # D(3) = 0, D(2) = D(4) = 1
    assert flat.schedule[5] == 0 and bent.schedule[5] == 1


def test_decisions_write_only_zeros_into_the_current_step():
    schedule = ThresholdSchedule()
    latents = scalar_latents([0] * 8)
    schedule.reset(8)
    schedule.schedule[5] = 1
    schedule.schedule[6] = 7  # another component's entries
    for step in range(6):
        schedule.adapt_before_step(step, latents[step])
    assert schedule.schedule[5] == 0 and schedule.schedule[6] == 7


def test_missing_latent_changes_nothing():
    schedule = ThresholdSchedule()
    schedule.reset(4)
    with pytest.raises(ValueError, match="^Model does not support adaptive caching$"):
        schedule.adapt_before_step(step=0, latent=None)
    with pytest.raises(ValueError, match="^Model does not support adaptive caching$"):
        schedule.adapt_before_step(step=0)
    assert (schedule.prev_latents, schedule.diff_list, schedule.mask) == ([], [], [])
    with pytest.raises(TypeError):
        schedule.adapt_before_step(step=True, latent=torch.zeros(1))


def test_tensor_errors_pass_through_after_the_earlier_steps():
    schedule = ThresholdSchedule()
    schedule.reset(6)
    for step, latent in enumerate(scalar_latents([0, 0, 1, 3])):
        schedule.adapt_before_step(step, latent)
    with pytest.raises(RuntimeError):
        schedule.adapt_before_step(4, torch.zeros(5))
    assert len(schedule.diff_list) == 5 and schedule.mask == [] and len(schedule.prev_latents) == 4


def test_min_history_length_is_read_through_the_instance():
    schedule = ThresholdSchedule()
    assert ThresholdSchedule.MIN_HISTORY_LENGTH == schedule.MIN_HISTORY_LENGTH == 4
    schedule.MIN_HISTORY_LENGTH = 2
    assert run(schedule, scalar_latents([0] * 6)) == [0, 1, 2]


def test_estimate_skipping_directly():
    schedule = ThresholdSchedule()
    schedule.prev_latents = [torch.zeros(2)]
    schedule.diff_list = [torch.tensor(1.0), torch.tensor(1.0)]
    assert not schedule.estimate_skipping(torch.ones(2))  # constant change: serve
    assert schedule.diff_list[-1].item() == 1.0
    assert schedule.estimate_skipping(latent=torch.full((2,), 9.0))  # c = 9: compute
    schedule.mask = [False] * 5
    assert schedule.estimate_skipping(torch.ones(2)) is True  # the cap
    with pytest.raises(TypeError):
        schedule.estimate_skipping(torch.ones(2), 1)


def test_new_schedule_and_rescale():
    schedule = ThresholdSchedule()
    assert (schedule.threshold, schedule.max_skip_steps, schedule.num_steps) == (0.01, 4, 0)
    assert schedule.schedule == schedule.prev_latents == schedule.diff_list == schedule.mask == []
    assert isinstance(schedule, StepSchedule)
    run(schedule, scalar_latents([0] * 6))
    schedule.rescale(3, start_step=1)
    assert schedule.schedule == [1, 1, 1] and len(schedule.prev_latents) == 6
    schedule.rescale(0)
    assert schedule.schedule == []
    schedule.rescale(-2)
    assert schedule.schedule == []
    schedule.reset(2)
    schedule.prev_latents.append(1)
    schedule.reset_caches()
    assert schedule.schedule == [1, 1] and schedule.prev_latents == []
    assert str(inspect.signature(ThresholdSchedule)) == "(threshold: float = 0.01, max_skip_steps: int = 4)"


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({"threshold": -0.5, "max_skip_steps": -1}, ValueError, "The parameter `threshold` must be non-negative."),
        ({"max_skip_steps": -1}, ValueError, "The parameter `max_skip_steps` must be non-negative."),
        ({"threshold": None}, TypeError, None),
        ({"threshold": "0.1"}, TypeError, None),
        ({"max_skip_steps": True}, TypeError, None),
        ({"max_skip_steps": 2.0}, TypeError, None),
    ],
)
def test_validation(params, error, message):
    with pytest.raises(error) as err:
        ThresholdSchedule(**params)
    if message:
        assert str(err.value) == message
    schedule = ThresholdSchedule(threshold=0.2, max_skip_steps=3)
    with pytest.raises(error):
        schedule.set_params(**params)
    assert (schedule.threshold, schedule.max_skip_steps) == (0.2, 3)


def test_set_params_keeps_the_history():
    schedule = ThresholdSchedule(threshold=0, max_skip_steps=0)
    assert schedule.threshold == 0.0 and type(schedule.threshold) is float
    run(schedule, scalar_latents([0] * 7))
    history = (list(schedule.diff_list), list(schedule.mask))
    schedule.set_params(cache_interval=3)
    schedule.set_params(threshold=0.05)
    schedule.set_params(max_skip_steps=2)
    assert (schedule.threshold, schedule.max_skip_steps) == (0.05, 2)
    assert (schedule.diff_list, schedule.mask) == history and len(schedule.schedule) == 7


def test_factory_and_deep_copy():
    schedule = create_schedule("adaptive", threshold=0.2, max_skip_steps=1, cache_interval=5)
    assert type(schedule) is ThresholdSchedule and (schedule.threshold, schedule.max_skip_steps) == (0.2, 1)
    run(schedule, scalar_latents([0] * 6))
    clone = copy.deepcopy(schedule)
    clone.schedule[0] = 0
    clone.prev_latents[0].add_(1)
    assert schedule.schedule[0] == 1 and schedule.prev_latents[0].sum() == 0
