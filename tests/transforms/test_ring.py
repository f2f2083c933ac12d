"""Ring attention: the sliced FLUX and Wan forwards, the seed-synchronised pipeline call, the gather and
the algorithm's apply.

In this process the ring context, the gather and torch's CUDA-only calls are replaced by recorders; the
last tests run the real thing on 2 gloo ranks (see ring_workers.py).
"""

import inspect

import pytest
import torch
from diffusers.models.modeling_outputs import Transformer2DModelOutput

import veltix.algorithms.distributing.ring as ring
from veltix._native import Patch

MESH, CONFIG, WORLD = object(), object(), object()


@pytest.fixture
def log(monkeypatch):
    """Records the ring contexts (entered, exited with which error) and the gathers; a gather puts the
    local piece first and a marked copy (+1000) after it."""
    log = []

    class Context:
        def __init__(self, mesh, smash_config):
            assert mesh is MESH and smash_config is CONFIG
            log.append("context")

        def __enter__(self):
            log.append("enter")

        def __exit__(self, kind, value, traceback):
            log.append(("exit", kind))

    def sync_tensor(tensor, dim, group):
        log.append(("gather", dim, group))
        return torch.cat([tensor, tensor + 1000], dim)

    monkeypatch.setattr(ring, "RingDistributedContext", Context)
    monkeypatch.setattr(ring, "sync_tensor", sync_tensor)
    monkeypatch.setattr(ring, "_get_default_group", lambda: WORLD)
    return log


def shares_memory(piece, whole):
    return piece.untyped_storage().data_ptr() == whole.untyped_storage().data_ptr()


# ----------------------------------------------------------------------------------------------
# FLUX


class Flux(torch.nn.Module):
    """Stands for a FLUX transformer: records what its forward receives and returns `output(hidden)`."""

    def __init__(self, output=lambda hidden: (hidden * 2, "second")):
        super().__init__()
        self.calls, self.output = [], output

    def forward(self, hidden_states, encoder_hidden_states=None, *args, **kwargs):
        """Flux forward doc."""
        self.calls.append((hidden_states, encoder_hidden_states, args, kwargs))
        return self.output(hidden_states)


def tokens(n, width=2):
    return torch.arange(n, dtype=torch.float32).repeat_interleave(width).reshape(1, n, width)


def test_flux_rank_runs_its_slice_and_returns_the_gathered_sample(log):
    flux = Flux()
    hidden, txt_ids = tokens(8), torch.arange(12.0).reshape(4, 3)
    ring.wrap_flux2d_transformer_forward(flux, 2, CONFIG, 1, MESH)
    out = flux.forward(hidden, None, None, txt_ids, "extra", timestep=3)

    seen, encoder, args, kwargs = flux.calls[0]
    assert seen[0, :, 0].tolist() == [4, 5, 6, 7] and shares_memory(seen, hidden)
    assert encoder is None and args == ("extra",)
    assert kwargs["img_ids"] is None and kwargs["txt_ids"].tolist() == txt_ids[2:].tolist()
    assert list(kwargs) == ["img_ids", "txt_ids", "timestep"]
    assert log == ["context", "enter", ("exit", None), ("gather", -2, WORLD)]
    assert type(out) is tuple and out[1] == "second"
    assert out[0][0, :, 0].tolist() == [8, 10, 12, 14, 1008, 1010, 1012, 1014]


@pytest.mark.parametrize(
    "output, expected",
    [
        (lambda h: (h,), 1),
        (lambda h: Transformer2DModelOutput(sample=h), 1),  # return_dict=True: still a plain tuple
        (lambda h: (h, torch.ones(3)), 2),  # the second element is passed on, not gathered
    ],
)
def test_flux_output_forms(log, output, expected):
    flux = Flux(output)
    ring.wrap_flux2d_transformer_forward(flux, 2, CONFIG, 0, MESH)
    out = flux.forward(tokens(4), tokens(2), return_dict=True)
    assert type(out) is tuple and len(out) == expected and out[0].shape == (1, 4, 2)
    assert flux.calls[0][3]["return_dict"] is True and log.count(("gather", -2, WORLD)) == 1
    if expected == 2:
        assert out[1].tolist() == [1.0, 1.0, 1.0]


def test_flux_error_leaves_the_context_and_gathers_nothing(log):
    def fail(hidden):
        raise KeyError("inner")

    flux = Flux(fail)
    ring.wrap_flux2d_transformer_forward(flux, 2, CONFIG, 0, MESH)
    with pytest.raises(KeyError, match="inner"):
        flux.forward(tokens(4))
    assert log == ["context", "enter", ("exit", KeyError)]


def test_flux_wrapper_keeps_the_forwards_metadata_and_refuses_a_second_wrapping(log):
    flux = Flux()
    ring.wrap_flux2d_transformer_forward(flux, 2, CONFIG, 0, MESH)
    assert flux.forward.__name__ == "forward" and flux.forward.__doc__ == "Flux forward doc."
    assert inspect.signature(flux.forward) == inspect.signature(Flux(lambda h: h).forward)
    # A second wrapper would find the first as its inner forward and call itself forever.
    with pytest.raises(ValueError, match="already runs ring attention"):
        ring.wrap_flux2d_transformer_forward(flux, 2, CONFIG, 0, MESH)
    flux.forward(tokens(4))
    assert len(flux.calls) == 1


class Driver:
    def _wrapped_backbone_call(self, *args, **kwargs):
        return ("driver", args)


def plain_forward(receiver, hidden_states, *args, **kwargs):
    return (receiver, hidden_states)


@pytest.mark.parametrize("previous", ["own", "plain", "driver"])
@pytest.mark.parametrize("with_driver", [True, False])
def test_inner_forward_binding(previous, with_driver):
    flux, driver = Flux(), Driver()
    if previous == "plain":
        flux.forward = plain_forward
    elif previous == "driver":
        flux.forward = driver._wrapped_backbone_call
    ring.wrap_flux2d_transformer_forward(flux, 2, CONFIG, 0, MESH, step_driver=driver if with_driver else None)
    inner = flux.inner_forward
    if previous == "own":  # already bound: keeps the transformer
        assert inner.__self__ is flux and inner.__func__ is Flux.forward
    elif previous == "driver":  # already bound: keeps the driver
        assert inner == driver._wrapped_backbone_call
    else:
        assert inner.__func__ is plain_forward and inner.__self__ is (driver if with_driver else flux)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda f: ring.wrap_flux2d_transformer_forward(f, True, CONFIG, 0, MESH), TypeError, "'world_size' must be int, not bool"),
        (lambda f: ring.wrap_flux2d_transformer_forward(f, 2, CONFIG, 1.0, MESH), TypeError, "'rank' must be int, not float"),
        (lambda f: ring.wrap_flux2d_transformer_forward(f, 2, CONFIG, 2, MESH), ValueError, "rank must lie between 0 and"),
        (lambda f: ring.wrap_flux2d_transformer_forward(f, 0, CONFIG, 0, MESH), ValueError, "world_size must be at least 1"),
        (lambda f: ring.wrap_wan3d_transformer_forward(f, 2, CONFIG, None, MESH), TypeError, "'rank' must be int, not NoneType"),
        (lambda f: ring.wrap_pipeline_call(f, 2.0), TypeError, "'world_size' must be int, not float"),
    ],
)
def test_wrap_arguments_are_checked_before_anything_changes(call, error, match):
    flux = Flux()
    flux.blocks = torch.nn.ModuleList([Flux()])
    with pytest.raises(error, match=match):
        call(flux)
    assert "forward" not in vars(flux) and "forward" not in vars(flux.blocks[0]) and "__call__" not in vars(flux)


@pytest.mark.parametrize(
    "inputs, name",
    [
        ({"hidden_states": tokens(7)}, "hidden_states"),
        ({"hidden_states": tokens(4), "encoder_hidden_states": tokens(3)}, "encoder_hidden_states"),
        ({"hidden_states": tokens(4), "txt_ids": torch.zeros(5, 3)}, "txt_ids"),
    ],
)
def test_uneven_pieces_are_refused_before_any_collective(log, inputs, name):
    flux = Flux()
    ring.wrap_flux2d_transformer_forward(flux, 2, CONFIG, 0, MESH)
    with pytest.raises(ValueError, match=f"`{name}` into 2 equal pieces along dim [01], but its length there is"):
        flux.forward(**inputs)
    assert log == [] and flux.calls == []


# ----------------------------------------------------------------------------------------------
# Wan


class Block(torch.nn.Module):
    def __init__(self, calls, index):
        super().__init__()
        self.calls, self.index = calls, index

    def forward(self, hidden_states, encoder_hidden_states, temb, rotary_emb):
        self.calls.append((self.index, hidden_states, encoder_hidden_states, temb, rotary_emb))
        return hidden_states + 1


def wan_model(num_blocks, calls):
    model = torch.nn.Module()
    model.blocks = torch.nn.ModuleList([Block(calls, i) for i in range(num_blocks)])
    return model


def run_blocks(model, hidden, rotary):
    encoder, temb = torch.zeros(1, 3, 2), torch.zeros(1, 6, 2)
    outputs = []
    for block in model.blocks:
        hidden = block(hidden, encoder, temb, rotary)
        outputs.append(hidden)
    return outputs


def test_wan_cuts_once_cuts_the_rotary_pair_in_every_block_and_gathers_once(log):
    calls = []
    model = wan_model(3, calls)
    originals = [block.forward for block in model.blocks]
    ring.wrap_wan3d_transformer_forward(model, 2, CONFIG, 1, MESH)
    assert [block.original_forward for block in model.blocks] == originals

    cos, sin = torch.arange(8.0).reshape(1, 8, 1, 1), -torch.arange(8.0).reshape(1, 8, 1, 1)
    outputs = run_blocks(model, tokens(8), (cos, sin))
    assert [c[1][0, :, 0].tolist() for c in calls] == [[4, 5, 6, 7], [5, 6, 7, 8], [6, 7, 8, 9]]
    for _, _, encoder, temb, rotary in calls:  # the text and the time embedding reach every block whole
        assert encoder.shape == (1, 3, 2) and temb.shape == (1, 6, 2)
        assert type(rotary) is tuple and rotary[0].flatten().tolist() == [4, 5, 6, 7]
        assert rotary[1].flatten().tolist() == [-4, -5, -6, -7]
    assert [o.shape[1] for o in outputs] == [4, 4, 8]
    assert log.count(("gather", -2, WORLD)) == 1 and log.count("enter") == 3


def test_wan_single_block_with_a_rotary_tensor_and_a_compiled_forward(log):
    calls, compiled = [], []
    model = wan_model(1, calls)
    ring.wrap_wan3d_transformer_forward(model, 2, CONFIG, 0, MESH)
    rotary = torch.arange(8.0).reshape(1, 1, 8, 1)  # a single tensor: its sequence is dim -2
    (out,) = run_blocks(model, tokens(8), rotary)
    assert calls[0][1][0, :, 0].tolist() == [0, 1, 2, 3] and calls[0][4].flatten().tolist() == [0, 1, 2, 3]
    assert out.shape == (1, 8, 2) and log[-1] == ("gather", -2, WORLD)

    # Set after installation, a compiled forward takes over from the next call, inside the context.
    model.blocks[0].compiled_forward = lambda *tensors: compiled.append(len(tensors)) or tensors[0]
    run_blocks(model, tokens(8), rotary)
    assert compiled == [4] and len(calls) == 1 and log[-3:-1] == ["enter", ("exit", None)]


# ----------------------------------------------------------------------------------------------
# The pipeline call and the gather


class Pipe:
    def __call__(self, prompt=None, generator="unset", **kwargs):
        """Pipeline doc."""
        self.seen = dict(kwargs, prompt=prompt, generator=generator)
        return "images"


@pytest.fixture
def cuda_seeds(monkeypatch):
    """Seeds drawn on "cuda:k" come from this record; rank 0 drew 7, this rank 11."""
    record = {"devices": [], "gathers": 0}

    def randint(low, high, size, *, dtype, device):
        record["devices"].append(device)
        record["range"] = (low, high, size, dtype)
        return torch.tensor([11])

    def sync_tensor(tensor, dim, group):
        record["gathers"] += 1
        assert (dim, group) == (0, None)
        return torch.cat([torch.tensor([7]), tensor])

    cpu_generator = torch.Generator

    def generator(device):
        record["devices"].append(device)
        return cpu_generator()

    monkeypatch.setattr(torch, "randint", randint)
    monkeypatch.setattr(torch, "Generator", generator)
    monkeypatch.setattr(torch.distributed, "get_rank", lambda: 0)
    monkeypatch.setattr(ring, "sync_tensor", sync_tensor)
    return record


def test_every_rank_seeds_with_rank_0s_draw(cuda_seeds):
    pipe = Pipe()
    ring.wrap_pipeline_call(pipe, 2)
    assert pipe.__call__("a cat", rank=1) == "images"
    assert "rank" not in pipe.seen and pipe.seen["generator"].initial_seed() == 7 + 2**63
    assert cuda_seeds["devices"] == ["cuda:1", "cuda:1"] and cuda_seeds["gathers"] == 1
    assert cuda_seeds["range"] == (0, 2**63 - 1, [1], torch.int64)

    pipe.__call__("a cat")  # the rank of the default process group
    assert cuda_seeds["devices"][2:] == ["cuda:0", "cuda:0"] and cuda_seeds["gathers"] == 2


def test_a_callers_generator_skips_the_exchange(cuda_seeds):
    pipe = Pipe()
    ring.wrap_pipeline_call(pipe, 2)
    pipe.__call__(generator=None, rank=1)
    assert pipe.seen["generator"] is None and cuda_seeds == {"devices": [], "gathers": 0}
    assert pipe.__call__.__doc__ == "Pipeline doc."
    assert inspect.signature(pipe.__call__) == inspect.signature(Pipe().__call__)


def test_sync_tensor_refuses_what_it_cannot_gather():
    with pytest.raises(ValueError, match="cannot gather a tensor without elements"):
        ring.sync_tensor(torch.zeros(0, 3), 0, None)
    with pytest.raises(TypeError, match="'dim' must be int, not bool"):
        ring.sync_tensor(torch.zeros(2), True, None)


# ----------------------------------------------------------------------------------------------
# The algorithm


@pytest.fixture
def gpus(monkeypatch):
    """A machine of `gpus.count` GPUs whose mesh and rank are recorded, and the options restored."""

    class Gpus:
        count = 2
        meshes = []

    def init_device_mesh(device_type, shape, *, mesh_dim_names):
        Gpus.meshes.append((device_type, shape, mesh_dim_names))
        return MESH

    options = ring.ring_attention._cp_options
    saved = (options.convert_to_f32, options.enable_load_balance, options.rotate_method)
    monkeypatch.setattr(torch.cuda, "device_count", lambda: Gpus.count)
    monkeypatch.setattr(torch.distributed, "init_device_mesh", init_device_mesh)
    monkeypatch.setattr(torch.distributed, "get_rank", lambda: 1)
    yield Gpus
    options.convert_to_f32, options.enable_load_balance, options.rotate_method = saved


@pytest.mark.parametrize("count", [0, 1])
def test_model_check_raises_below_two_gpus(gpus, count, toy_pipe):
    gpus.count = count
    for model in (toy_pipe, object()):
        with pytest.raises(ValueError, match="^RingDistributer requires at least 2 GPUs$"):
            ring.RingDistributer().model_check_fn(model)


def test_model_check_on_two_gpus(gpus, flux_pipe, toy_pipe):
    from fixtures.pipelines import tiny_wan_pipeline

    check = ring.RingDistributer().model_check_fn
    assert check(flux_pipe) and check(tiny_wan_pipeline())
    assert not check(toy_pipe) and not check(object())
    flux_pipe.transformer.__class__ = type("MyFlux", (type(flux_pipe.transformer),), {})
    assert check(flux_pipe)


def view(**values):
    from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper

    import veltix.algorithms.registry  # noqa: F401 - registers the algorithms

    config = SmashConfig()
    for key, value in values.items():
        config[f"ring_attn_{key}"] = value
    return SmashConfigPrefixWrapper(config, "ring_attn_")


def test_apply_sets_the_options_and_hands_the_flux_transformer_the_driver(gpus, monkeypatch, flux_pipe):
    handed = []
    monkeypatch.setattr(ring, "wrap_flux2d_transformer_forward", lambda *a, **k: handed.append((a, k)))
    ring_view = view(convert_to_f32=False, rotate_method="ALL_GATHER")
    flux_pipe.step_driver = driver = object()
    assert ring.RingDistributer()._apply(flux_pipe, ring_view) is flux_pipe

    options = ring.ring_attention._cp_options
    assert options.convert_to_f32 is False and options.enable_load_balance is False
    assert options.rotate_method is ring.ring_attention._RotateMethod.ALL_GATHER
    assert gpus.meshes == [("cuda", (2,), ("ring_dim",))]
    assert handed == [((flux_pipe.transformer, 2, ring_view._base_config, 1, MESH), {"step_driver": driver})]
    assert isinstance(vars(flux_pipe)["__call__"], Patch)


def test_apply_gives_wan_no_driver_and_refuses_other_transformers(gpus, monkeypatch, toy_pipe):
    from fixtures.pipelines import tiny_wan_pipeline

    handed = []
    monkeypatch.setattr(ring, "wrap_wan3d_transformer_forward", lambda *a, **k: handed.append((a, k)))
    wan, ring_view = tiny_wan_pipeline(), view()
    wan.step_driver = object()
    ring.RingDistributer()._apply(wan, ring_view)
    assert handed == [((wan.transformer, 2, ring_view._base_config, 1, MESH), {})]
    assert ring.ring_attention._cp_options.rotate_method is ring.ring_attention._RotateMethod.ALL_TO_ALL

    with pytest.raises(ValueError, match="^Unsupported transformer type: <class 'fixtures.pipelines.ToyBackbone'>$"):
        ring.RingDistributer()._apply(toy_pipe, view())
    assert isinstance(vars(toy_pipe)["__call__"], Patch)  # the call entry stays wrapped


def test_apply_refuses_a_transformer_that_runs_ring_attention_already(gpus, flux_pipe):
    ring.wrap_flux2d_transformer_forward(flux_pipe.transformer, 2, CONFIG, 0, MESH)
    with pytest.raises(ValueError, match="already runs ring attention"):
        ring.RingDistributer()._apply(flux_pipe, view())
    assert "__call__" not in vars(flux_pipe) and len(gpus.meshes) == 0


# ----------------------------------------------------------------------------------------------
# 2 gloo ranks


@pytest.fixture(scope="module")
def ranks():
    from transforms.ring_workers import SCENARIOS, run_ranks

    return run_ranks([name for name in SCENARIOS if not name.startswith("cuda")])


def test_sync_tensor_gathers_in_rank_order(ranks):
    local = [r["gather_tensors"]["local"] for r in ranks]
    for r in ranks:
        got = r["gather_tensors"]
        assert got["scalar"].tolist() == [1, 2]
        assert torch.equal(got["seq"], torch.cat(local, dim=-2))
        assert torch.equal(got["mesh"], torch.cat(local, dim=1))
        assert torch.equal(got["group"], torch.cat(local, dim=2))


@pytest.mark.parametrize("scenario", ["flux_transformer", "wan_transformer"])
def test_transformer_on_two_ranks_equals_one_process(ranks, scenario):
    for r in ranks:
        got = r[scenario]
        torch.testing.assert_close(got["ring"], got["single"], atol=1e-5, rtol=0)
        assert got["tuple"]


def test_apply_on_flux_two_ranks_seed_from_rank_0(ranks):
    for rank, r in enumerate(ranks):
        got = r["flux_pipeline"]
        torch.testing.assert_close(got["ring"], got["single"], atol=1e-5, rtol=0)  # the caller's generator
        assert got["devices"] == ["cuda"] + [f"cuda:{rank}"] * 4
    rank0_draws = ranks[0]["flux_pipeline"]["draws"]
    seeds = [r["flux_pipeline"]["seeds"] for r in ranks]
    assert seeds[0] == seeds[1] == [d + 2**63 for d in rank0_draws] and seeds[0][0] != seeds[0][1]
    assert ranks[0]["flux_pipeline"]["draws"] != ranks[1]["flux_pipeline"]["draws"]


def test_ring_over_an_enabled_periodic_driver(ranks):
    for r in ranks:
        got = r["flux_over_driver"]
        assert got["inner_is_driver"] and got["unseeded_ran"]
        torch.testing.assert_close(got["ring_cached"], got["cached"], atol=1e-5, rtol=0)
        assert not torch.allclose(got["cached"], got["single"])
        # Disabling the driver takes ring attention out with it.
        assert not got["forward_is_ring"] and not got["call_is_ring"] and got["draws_after_disable"] == 0
        torch.testing.assert_close(got["after_disable"], got["single"], atol=0, rtol=0)


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="the real path needs 2 CUDA devices")
def test_apply_on_two_gpus():
    from transforms.ring_workers import run_ranks

    ranks = run_ranks(["cuda_flux_pipeline"], backend="nccl")
    for r in ranks:
        torch.testing.assert_close(r["cuda_flux_pipeline"]["ring"], r["cuda_flux_pipeline"]["single"], atol=1e-4, rtol=0)
    # Without a generator both ranks draw the same noise: rank 0's seed.
    torch.testing.assert_close(ranks[0]["cuda_flux_pipeline"]["drawn"], ranks[1]["cuda_flux_pipeline"]["drawn"])
