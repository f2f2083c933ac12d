"""Ring attention across real processes: 2 ranks joined into a gloo process group on 127.0.0.1.

`run_ranks(scenarios)` spawns one process per rank; each runs the named scenarios in order and saves a
dict of results (tensors, ints) to a file, which the parent reads after the join (a tensor sent through
a queue deadlocks before the join). CUDA-only calls (`torch.cuda.device_count`, the "cuda" mesh, the
"cuda:k" generators) are replaced by their CPU counterparts inside the workers.
"""

from __future__ import annotations

import datetime
import os
import socket
import sys
import tempfile
from pathlib import Path
from typing import Any, Callable

import torch
import torch.distributed as dist
import torch.multiprocessing as mp

TESTS = Path(__file__).resolve().parents[1]
WORLD_SIZE = 2


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_ranks(scenarios: list[str], world_size: int = WORLD_SIZE, backend: str = "gloo") -> list[dict[str, Any]]:
    """Run `scenarios` on `world_size` spawned ranks; the results of each rank, by scenario."""
    with tempfile.TemporaryDirectory() as folder:
        mp.start_processes(
            _worker, args=(world_size, free_port(), folder, scenarios, backend), nprocs=world_size,
            start_method="spawn",
        )
        return [torch.load(Path(folder, f"rank{rank}.pt"), weights_only=False) for rank in range(world_size)]


def _worker(rank: int, world_size: int, port: int, folder: str, scenarios: list[str], backend: str) -> None:
    os.environ["HF_HUB_OFFLINE"] = "1"
    for path in (str(TESTS), str(TESTS.parent / "src")):
        if path not in sys.path:
            sys.path.insert(0, path)
    torch.set_num_threads(1)
    # Every algorithm module (and what it imports) loads before a scenario stands in for torch.Generator.
    import veltix.algorithms.registry  # noqa: F401

    if backend == "nccl":
        torch.cuda.set_device(rank)
    dist.init_process_group(
        backend, init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world_size,
        timeout=datetime.timedelta(seconds=120),
    )
    try:
        results = {name: SCENARIOS[name](rank, world_size) for name in scenarios}
        torch.save(results, Path(folder, f"rank{rank}.pt"))
        dist.barrier()
    finally:
        dist.destroy_process_group()


def cpu_mesh(world_size: int) -> Any:
    return dist.init_device_mesh("cpu", (world_size,), mesh_dim_names=("ring_dim",))


# ----------------------------------------------------------------------------------------------
# Scenarios: (rank, world_size) -> results


def gather_tensors(rank: int, world_size: int) -> dict[str, Any]:
    from veltix.algorithms.distributing.ring import sync_tensor

    local = torch.arange(2 * 3 * 4, dtype=torch.float32).reshape(2, 3, 4) + 100 * rank
    return {
        "scalar": sync_tensor(torch.tensor([rank + 1]), dim=0, group=None),
        "seq": sync_tensor(local, dim=-2, group=None),
        "mesh": sync_tensor(local, dim=1, group=cpu_mesh(world_size)),
        "group": sync_tensor(local, dim=2, group=dist.group.WORLD),
        "local": local,
    }


def _forward_both_ways(
    transformer: torch.nn.Module, wrap: Callable[..., None], inputs: dict[str, Any], rank: int, world_size: int
) -> dict[str, Any]:
    from velto.config.smash_config import SmashConfig

    from veltix.algorithms.distributing.ring import ring_attention

    ring_attention._cp_options.enable_load_balance = False  # as the algorithm's apply sets it
    with torch.no_grad():
        single = transformer(**inputs, return_dict=False)[0]
        wrap(transformer, world_size, SmashConfig(), rank, cpu_mesh(world_size))
        ring = transformer(**inputs, return_dict=False)
        as_dict = transformer(**inputs, return_dict=True)
    return {
        "single": single,
        "ring": ring[0],
        "tuple": type(ring) is tuple,
        # Asked for a dict, FLUX's wrapper still returns a plain tuple; Wan's transformer, its own output object.
        "dict_call": as_dict[0] if type(as_dict) is tuple else as_dict.sample,
        "dict_type": type(as_dict).__name__,
    }


def flux_inputs() -> dict[str, Any]:
    """One tiny FLUX transformer call: 16 image tokens, 8 text tokens."""
    from fixtures.pipelines import FLUX_JOINT_DIM, FLUX_POOLED_DIM, _embeds

    return {
        "hidden_states": _embeds(1, 1, 16, 16),
        "encoder_hidden_states": _embeds(2, 1, 8, FLUX_JOINT_DIM),
        "pooled_projections": _embeds(3, 1, FLUX_POOLED_DIM),
        "timestep": torch.tensor([0.5]),
        "img_ids": torch.stack(torch.meshgrid(torch.zeros(1), torch.arange(4.0), torch.arange(4.0), indexing="ij"), -1).reshape(16, 3),
        "txt_ids": torch.zeros(8, 3),
    }


def flux_transformer(rank: int, world_size: int) -> dict[str, Any]:
    from fixtures.pipelines import _seeded, tiny_flux_transformer

    from veltix.algorithms.distributing.ring import wrap_flux2d_transformer_forward

    transformer = _seeded(0, tiny_flux_transformer)
    return _forward_both_ways(transformer, wrap_flux2d_transformer_forward, flux_inputs(), rank, world_size)


def wan_transformer(rank: int, world_size: int) -> dict[str, Any]:
    from fixtures.pipelines import _seeded, tiny_wan_transformer, wan_transformer_inputs

    from veltix.algorithms.distributing.ring import wrap_wan3d_transformer_forward

    transformer = _seeded(0, tiny_wan_transformer)
    return _forward_both_ways(transformer, wrap_wan3d_transformer_forward, wan_transformer_inputs(), rank, world_size)


def wan22_transformer(rank: int, world_size: int) -> dict[str, Any]:
    """Wan 2.2's per-token timesteps, one value per image token (2 frames of 4x4 tokens)."""
    from fixtures.pipelines import _seeded, tiny_wan_transformer, wan_transformer_inputs

    from veltix.algorithms.distributing.ring import wrap_wan3d_transformer_forward

    transformer = _seeded(0, tiny_wan_transformer)
    inputs = dict(wan_transformer_inputs(), timestep=torch.linspace(0, 999, 32)[None])
    return _forward_both_ways(transformer, wrap_wan3d_transformer_forward, inputs, rank, world_size)


def refusals(rank: int, world_size: int) -> dict[str, Any]:
    """What the wrappers and the gather refuse, alike on every rank before any collective: the group still
    gathers afterwards. Each entry is the error text, or what came back instead."""
    from fixtures.pipelines import _seeded, tiny_flux_transformer

    from veltix.algorithms.distributing.ring import ring_attention, sync_tensor, wrap_flux2d_transformer_forward

    ring_attention._cp_options.enable_load_balance = False  # as the algorithm's apply sets it

    def outcome(run: Callable[[], Any]) -> str:
        try:
            return f"returned {tuple(run().shape)}"
        except Exception as error:  # noqa: BLE001 - the outcome is the result
            return f"{type(error).__name__}: {error}"

    transformer = _seeded(0, tiny_flux_transformer)
    wrap_flux2d_transformer_forward(transformer, 2 * world_size, None, rank, cpu_mesh(world_size))
    with torch.no_grad():
        too_many = outcome(lambda: transformer(**flux_inputs(), return_dict=False)[0])
    return {
        "world_size_above_group": too_many,
        "scalar": outcome(lambda: sync_tensor(torch.tensor(float(rank)), dim=0, group=None)),
        "then": sync_tensor(torch.tensor([rank]), dim=0, group=None),
    }


class CpuRing:
    """What `_apply` reads from torch at call time, on CPU: 2 "GPUs", a CPU mesh, seeds drawn from a
    per-rank generator, "cuda:k" generators made on the CPU. Records the draws and the generators."""

    def __init__(self, rank: int, world_size: int) -> None:
        self.world_size = world_size
        self.draws: list[int] = []
        self.generators: list[torch.Generator] = []
        self.devices: list[str] = []
        self._rng = torch.Generator().manual_seed(1000 + rank)
        self._saved: list[tuple[Any, str, Any]] = []

    def __enter__(self) -> "CpuRing":
        real_randint, real_generator, real_mesh = torch.randint, torch.Generator, dist.init_device_mesh

        def randint(*args, device=None, **kwargs):
            if device is None or not str(device).startswith("cuda"):
                return real_randint(*args, device=device, **kwargs)
            self.devices.append(device)
            value = real_randint(*args, generator=self._rng, **kwargs)
            self.draws.append(int(value))
            return value

        def generator(device=None):
            if device is None or not str(device).startswith("cuda"):
                return real_generator(device) if device is not None else real_generator()
            self.devices.append(device)
            made = real_generator()
            self.generators.append(made)
            return made

        def init_device_mesh(device_type, shape, *, mesh_dim_names):
            self.devices.append(device_type)
            return real_mesh("cpu", shape, mesh_dim_names=mesh_dim_names)

        for owner, name, value in [
            (torch.cuda, "device_count", lambda: self.world_size),
            (torch, "randint", randint),
            (torch, "Generator", generator),
            (dist, "init_device_mesh", init_device_mesh),
        ]:
            self._saved.append((owner, name, getattr(owner, name)))
            setattr(owner, name, value)
        return self

    def __exit__(self, *exc: Any) -> None:
        for owner, name, value in reversed(self._saved):
            setattr(owner, name, value)


def _ring_view(**values: Any) -> Any:
    from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper

    import veltix.algorithms.registry  # noqa: F401 - registers the algorithms

    config = SmashConfig()
    config["distributer"] = "ring_attn"
    for key, value in values.items():
        config[f"ring_attn_{key}"] = value
    return SmashConfigPrefixWrapper(config, "ring_attn_")


def _run(pipe: Any, generator: bool = True) -> torch.Tensor:
    from fixtures.pipelines import flux_call_kwargs

    kwargs = flux_call_kwargs(4)
    if not generator:
        del kwargs["generator"]
    with torch.no_grad():
        return pipe.__call__(**kwargs).images


def flux_pipeline(rank: int, world_size: int) -> dict[str, Any]:
    from fixtures.pipelines import tiny_flux_pipeline

    from veltix.algorithms.distributing.ring import RingDistributer

    pipe = tiny_flux_pipeline()
    single = _run(pipe)
    with CpuRing(rank, world_size) as cpu:
        RingDistributer()._apply(pipe, _ring_view(convert_to_f32=False, rotate_method="ALL_GATHER"))
        ring = _run(pipe)
        assert not cpu.draws, "a caller's generator must skip the seed exchange"
        _run(pipe, generator=False)
        _run(pipe, generator=False)
    return {
        "single": single,
        "ring": ring,
        "draws": cpu.draws,
        "seeds": [g.initial_seed() for g in cpu.generators],
        "devices": cpu.devices,
    }


def flux_over_driver(rank: int, world_size: int) -> dict[str, Any]:
    from fixtures.pipelines import tiny_flux_pipeline
    from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper

    from veltix.algorithms.caching.interval_caching import PeriodicCacher
    from veltix.algorithms.distributing.ring import RingDistributer

    pipe = tiny_flux_pipeline()
    single = _run(pipe)
    config = SmashConfig()
    config["cacher"] = "periodic"
    PeriodicCacher()._apply(pipe, SmashConfigPrefixWrapper(config, "periodic_"))
    driver = pipe.step_driver
    cached = _run(pipe)
    with CpuRing(rank, world_size) as cpu:
        RingDistributer()._apply(pipe, _ring_view())
        inner_is_driver = pipe.transformer.inner_forward == driver._wrapped_backbone_call
        ring_cached = _run(pipe, generator=False)
        draws = len(cpu.draws)
        ring_cached_seeded = _run(pipe)
        driver.disable()
        after = _run(pipe)
        _run(pipe, generator=False)
        draws_after_disable = len(cpu.draws) - draws
    return {
        "single": single,
        "cached": cached,
        "ring_cached": ring_cached_seeded,
        "unseeded_ran": ring_cached.shape == cached.shape and draws == 1,
        "inner_is_driver": inner_is_driver,
        "after_disable": after,
        "draws_after_disable": draws_after_disable,
        "forward_is_ring": bool(getattr(vars(pipe.transformer).get("forward"), "with_prior", False)),
        "call_is_ring": bool(getattr(vars(pipe).get("__call__"), "with_prior", False)),
    }


def wan22_pipeline(rank: int, world_size: int) -> dict[str, Any]:
    """A Wan 2.2 pipeline (`expand_timesteps`): the algorithm's check and apply, against one process."""
    from fixtures.video_pipelines import tiny_wan_pipeline, wan_call_kwargs

    from veltix.algorithms.distributing.ring import RingDistributer

    pipe = tiny_wan_pipeline(expand_timesteps=True)

    def run() -> torch.Tensor:
        with torch.no_grad():
            return pipe.__call__(**wan_call_kwargs(2)).frames

    single = run()
    with CpuRing(rank, world_size):
        accepted = RingDistributer().model_check_fn(pipe)
        RingDistributer()._apply(pipe, _ring_view())
        ring = run()
    return {"single": single, "ring": ring, "accepted": accepted}


def _flux_with_image() -> dict[str, Any]:
    from fixtures.image_pipelines import kontext_call, reference_image

    return dict(kontext_call(6), image=reference_image())


def _resampled_cases() -> dict[str, tuple[Callable[[], Any], Callable[[], dict[str, Any]], str, dict[str, Any]]]:
    """name -> (pipeline builder, call keywords, output attribute, configuration without ring attention). The
    stages' token counts are even: 2 x 2 tokens at scale 0.5 of the 4 x 4 of 64 pixels."""
    from fixtures.image_pipelines import image_flux_call, image_flux_pipeline, kontext_pipeline
    from fixtures.video_pipelines import tiny_wan_pipeline, wan_call_kwargs

    return {
        "flux_progressive": (image_flux_pipeline, image_flux_call, "images", {"resampler": "progressive_resolution"}),
        # A cache driver between the two: ring attention runs under the resampler and over the driver.
        "flux_bottleneck_auto": (
            image_flux_pipeline, image_flux_call, "images",
            {"cacher": "auto", "resampler": "bottleneck", "bottleneck_scale_factor": 0.5},
        ),
        "kontext_progressive": (kontext_pipeline, _flux_with_image, "images", {"resampler": "progressive_resolution"}),
        "wan_progressive": (tiny_wan_pipeline, lambda: wan_call_kwargs(4), "frames", {"resampler": "progressive_resolution"}),
    }


def resampled_on_ring(rank: int, world_size: int) -> dict[str, Any]:
    """Each case smashed with and without ring attention (through `smash`, in the host's order: caching,
    resampling, ring attention) and run with the caller's generator, then once more without one (rank 0's
    seed). The outcome of the ring runs is their outputs, or the error's text: every rank fails alike,
    before any collective of the failing call."""
    from velto.config.smash_config import SmashConfig

    from veltix.smash import smash

    def run(pipe: Any, call: Callable[[], dict[str, Any]], output: str, entries: dict[str, Any]) -> Any:
        config = SmashConfig()
        for key, value in entries.items():
            config[key] = value
        smashed = smash(pipe, config)
        with torch.no_grad():
            seeded = getattr(smashed(**call()), output)
            unseeded = {key: value for key, value in call().items() if key != "generator"}
            return seeded, getattr(smashed(**unseeded), output)

    # Built before CpuRing stands in for torch.Generator: the pipelines' modules load with them.
    cases = {name: (build(), build(), *rest) for name, (build, *rest) in _resampled_cases().items()}
    results: dict[str, Any] = {}
    with CpuRing(rank, world_size):
        for name, (alone, distributed, call, output, entries) in cases.items():
            single, _ = run(alone, call, output, entries)
            try:
                ring, unseeded = run(distributed, call, output, dict(entries, distributer="ring_attn"))
            except Exception as error:  # noqa: BLE001 - the outcome is the result
                ring = unseeded = f"{type(error).__name__}: {error}"
            results[name] = {"single": single, "ring": ring, "unseeded": unseeded}
    return results


def cuda_flux_pipeline(rank: int, world_size: int) -> dict[str, Any]:
    """The real path on GPUs: nothing replaced, rank k on "cuda:k"."""
    from fixtures.pipelines import flux_call_kwargs, tiny_flux_pipeline

    from veltix.algorithms.distributing.ring import RingDistributer

    device = f"cuda:{rank}"
    pipe = tiny_flux_pipeline().to(device)
    kwargs = {k: v.to(device) if isinstance(v, torch.Tensor) else v for k, v in flux_call_kwargs(4).items()}

    def run(**extra: Any) -> torch.Tensor:
        with torch.no_grad():
            return pipe.__call__(**dict(kwargs, **extra)).images.cpu()

    single = run(generator=torch.Generator().manual_seed(0))
    assert RingDistributer().model_check_fn(pipe)
    RingDistributer()._apply(pipe, _ring_view())
    unseeded = dict(kwargs)
    del unseeded["generator"]
    with torch.no_grad():
        drawn = pipe.__call__(**unseeded).images.cpu()
    return {"single": single, "ring": run(generator=torch.Generator().manual_seed(0)), "drawn": drawn}


SCENARIOS: dict[str, Callable[[int, int], dict[str, Any]]] = {
    "gather_tensors": gather_tensors,
    "flux_transformer": flux_transformer,
    "wan_transformer": wan_transformer,
    "wan22_transformer": wan22_transformer,
    "refusals": refusals,
    "flux_pipeline": flux_pipeline,
    "flux_over_driver": flux_over_driver,
    "wan22_pipeline": wan22_pipeline,
    "resampled_on_ring": resampled_on_ring,
}
