"""Stand-in for the sibling cache-order tables: cache orders for speed-target schedules.

A cache order for a run of n steps ranks the steps 1 to n - 1 by which to serve from the cache
first (step 0 is always computed). Orders are kept per pipeline class, per scheduler class and per
step count, in four table sets: for the objectives "fidelity" and "quality", once for the midpoint
cache mode and once for the other modes. Each set has four tables, named by its prefix:

- ``CACHE_ORDERS``: pipeline class -> scheduler class -> step count -> cache order;
- ``DEFAULT_SCHEDULER_FOR_MODEL``: pipeline class -> the scheduler whose orders it uses by default;
- ``DEFAULT_MODEL_FOR_SCHEDULER``: scheduler class -> the pipeline whose orders serve it;
- ``DEFAULT_SCHEDULER``: the scheduler used when neither name is known.

Orders serve the middle steps first, spread evenly over the middle, and keep the early steps (which
fix the composition) and the last steps (which fix the details) computed longest. The fidelity
sets keep more early steps than the quality sets; the midpoint sets spread from the early end of
the middle, the others from the late end.
"""

from __future__ import annotations

# pipeline class -> scheduler class -> the step counts that have orders
_STEP_COUNTS: dict[str, dict[str, tuple[int, ...]]] = {
    "FluxPipeline": {"FlowMatchEulerDiscreteScheduler": (28, 50)},
    "StableDiffusionPipeline": {
        "PNDMScheduler": (50,),
        "DDIMScheduler": (50,),
        "EulerDiscreteScheduler": (25, 50),
    },
    "StableDiffusionXLPipeline": {"EulerDiscreteScheduler": (30, 50)},
}
_DEFAULT_SCHEDULER_FOR_MODEL = {
    "FluxPipeline": "FlowMatchEulerDiscreteScheduler",
    "StableDiffusionPipeline": "PNDMScheduler",
    "StableDiffusionXLPipeline": "EulerDiscreteScheduler",
}
_DEFAULT_MODEL_FOR_SCHEDULER = {
    "FlowMatchEulerDiscreteScheduler": "FluxPipeline",
    "PNDMScheduler": "StableDiffusionPipeline",
    "DDIMScheduler": "StableDiffusionPipeline",
    "EulerDiscreteScheduler": "StableDiffusionXLPipeline",
}
_DEFAULT_SCHEDULER = "FlowMatchEulerDiscreteScheduler"


def _bit_reversed(items: list[int]) -> list[int]:
    """`items` in bit-reversed index order: every prefix is spread evenly over the list."""
    bits = max(1, (len(items) - 1).bit_length())
    return [
        items[i] for i in sorted(range(len(items)), key=lambda i: int(f"{i:0{bits}b}"[::-1], 2))
    ]


def _spread(items: list[int]) -> list[int]:
    """Every other item first, spread evenly, then every other of the rest, and so on.

    While at most half of the items are taken from the front, no two of them are neighbours.
    """
    levels: dict[int, list[int]] = {}
    for offset, item in enumerate(items, start=1):
        levels.setdefault((offset & -offset).bit_length(), []).append(item)
    return [item for level in sorted(levels) for item in _bit_reversed(levels[level])]


def cache_order(
    num_steps: int, head_share: float, tail_share: float, late_first: bool
) -> list[int]:
    """A permutation of the steps 1 to `num_steps` - 1, the first to serve first.

    The first ``head_share`` and the last ``tail_share`` of the steps (at least one each) are
    served after the middle ones, alternating from the inside out, so that the last step and then
    step 1 go last.
    """
    head = max(1, round(head_share * num_steps))
    tail = max(1, round(tail_share * num_steps))
    steps = range(1, num_steps)
    head_steps = [s for s in steps if s <= head]
    tail_steps = [s for s in steps if s > head and s >= num_steps - tail][::-1]
    middle = [s for s in steps if head < s < num_steps - tail]
    outside_in: list[int] = []
    for i in range(max(len(head_steps), len(tail_steps))):
        outside_in.extend(group[i] for group in (head_steps, tail_steps) if i < len(group))
    return _spread(middle[::-1] if late_first else middle) + outside_in[::-1]


def _table_set(head_share: float, tail_share: float, late_first: bool):
    orders = {
        pipeline: {
            scheduler: {n: cache_order(n, head_share, tail_share, late_first) for n in counts}
            for scheduler, counts in schedulers.items()
        }
        for pipeline, schedulers in _STEP_COUNTS.items()
    }
    return (
        orders,
        dict(_DEFAULT_SCHEDULER_FOR_MODEL),
        dict(_DEFAULT_MODEL_FOR_SCHEDULER),
        _DEFAULT_SCHEDULER,
    )


(
    FIDELITY_CACHE_ORDERS,
    FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL,
    FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER,
    FIDELITY_DEFAULT_SCHEDULER,
) = _table_set(0.16, 0.08, late_first=True)
(
    QUALITY_CACHE_ORDERS,
    QUALITY_DEFAULT_SCHEDULER_FOR_MODEL,
    QUALITY_DEFAULT_MODEL_FOR_SCHEDULER,
    QUALITY_DEFAULT_SCHEDULER,
) = _table_set(0.1, 0.06, late_first=True)
(
    MIDPOINT_FIDELITY_CACHE_ORDERS,
    MIDPOINT_FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL,
    MIDPOINT_FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER,
    MIDPOINT_FIDELITY_DEFAULT_SCHEDULER,
) = _table_set(0.16, 0.08, late_first=False)
(
    MIDPOINT_QUALITY_CACHE_ORDERS,
    MIDPOINT_QUALITY_DEFAULT_SCHEDULER_FOR_MODEL,
    MIDPOINT_QUALITY_DEFAULT_MODEL_FOR_SCHEDULER,
    MIDPOINT_QUALITY_DEFAULT_SCHEDULER,
) = _table_set(0.1, 0.06, late_first=False)
