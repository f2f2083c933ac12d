"""Ring attention: the sliced FLUX and Wan forwards, the seed-synchronised pipeline call, the gather and
the algorithm's apply.

In this process the ring context, the gather and torch's CUDA-only calls are replaced by recorders; the
last tests run the real thing on 2 gloo ranks (see ring_workers.py).
"""

import inspect
from types import SimpleNamespace

import pytest
import torch
from diffusers.models.modeling_outputs import Transformer2DModelOutput

import veltix.algorithms.distributing.ring as ring
from fixtures.isolation import outcome, outcome_in_child
from fixtures.pipelines import ToyBackbone
from veltix._native import Patch

MESH, CONFIG = object(), object()


class Group:
    """The default process group as the wrappers see it: `ranks` ranks, this process `this`."""

    def __init__(self, ranks=2, this=0):
        self.ranks, self.this = ranks, this

    def size(self):
        return self.ranks

    def rank(self):
        return self.this


WORLD = Group()


@pytest.fixture
def log(monkeypatch):
    """Records the ring contexts (entered, exited with which error) and the gathers; a gather puts the
    local piece first and a marked copy (+1000) after it. The default group has 2 ranks, this one 0."""
    log = []
    monkeypatch.setattr(WORLD, "ranks", 2)
    monkeypatch.setattr(WORLD, "this", 0)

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
    flux, WORLD.this = Flux(), 1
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


@pytest.mark.parametrize(
    "world_size, rank, match",
    [
        (4, 0, "^Ring attention was set up for 4 ranks, but the default process group has 2.$"),
        (2, 1, "^Ring attention was set up for rank 1, but this process is rank 0 of the default process group.$"),
    ],
)
def test_a_group_that_is_not_the_captured_world_is_refused_before_any_cut(log, world_size, rank, match):
    flux, calls = Flux(), []
    wan = wan_model(2, calls)
    ring.wrap_flux2d_transformer_forward(flux, world_size, CONFIG, rank, MESH)
    ring.wrap_wan3d_transformer_forward(wan, world_size, CONFIG, rank, MESH)
    with pytest.raises(ValueError, match=match):
        flux.forward(tokens(8))
    for block in wan.blocks:
        with pytest.raises(ValueError, match=match):
            block(tokens(8), torch.zeros(1, 3, 2), torch.zeros(1, 6, 2), torch.zeros(1, 1, 8, 1))
    assert log == [] and flux.calls == [] and calls == []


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
    calls, WORLD.this = [], 1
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


def test_wan_cuts_a_per_token_time_embedding_in_every_block(log):
    calls, WORLD.this = [], 1
    model = wan_model(2, calls)
    ring.wrap_wan3d_transformer_forward(model, 2, CONFIG, 1, MESH)
    temb = torch.arange(8.0).reshape(1, 8, 1, 1).expand(1, 8, 6, 2)  # (B, S, 6, D): one row per token
    hidden = tokens(8)
    for block in model.blocks:
        hidden = block(hidden, torch.zeros(1, 3, 2), temb, torch.zeros(1, 1, 8, 1))
    assert [c[3].shape for c in calls] == [(1, 4, 6, 2)] * 2
    assert [c[3][0, :, 0, 0].tolist() for c in calls] == [[4, 5, 6, 7]] * 2
    assert hidden.shape == (1, 8, 2)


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
    monkeypatch.setattr(ring, "_get_default_group", Group)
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


def test_a_seed_exchange_over_a_group_of_another_size_is_refused_before_drawing(cuda_seeds):
    pipe = Pipe()
    ring.wrap_pipeline_call(pipe, 4)
    with pytest.raises(ValueError, match="set up for 4 ranks, but the default process group has 2"):
        pipe.__call__("a cat")
    assert cuda_seeds == {"devices": [], "gathers": 0} and not hasattr(pipe, "seen")


def test_sync_tensor_refuses_what_it_cannot_gather():
    with pytest.raises(ValueError, match="cannot gather a tensor without elements"):
        ring.sync_tensor(torch.zeros(0, 3), 0, None)
    with pytest.raises(ValueError, match="cannot gather a tensor without dimensions"):
        ring.sync_tensor(torch.tensor(1.0), 0, None)
    with pytest.raises(TypeError, match="'dim' must be int, not bool"):
        ring.sync_tensor(torch.zeros(2), True, None)


class Counted:
    """A tensor-like that states its element count and that of its flattened piece, as a tensor subclass may:
    the gather's arithmetic sees the counts it is given."""

    shape = (1,)

    def __init__(self, count, flat_count=None):
        self.count, self.flat_count = count, flat_count

    def dim(self):
        return 1

    def numel(self):
        return self.count

    def transpose(self, *dims):
        return self

    def contiguous(self):
        return self

    def reshape(self, *shape):
        return Counted(self.flat_count) if shape == (-1,) else SimpleNamespace(transpose=lambda *dims: shape)


def gathered_shape(count, flat_count, gathered_count):
    """The shape `sync_tensor` gives the gathered whole of a piece with these counts, or its error (text)."""
    gather = ring.all_gather_tensor
    ring.all_gather_tensor = lambda flat, dim, group: Counted(gathered_count)
    try:
        return outcome(lambda: ring.sync_tensor(Counted(count, flat_count), 0, SimpleNamespace(get_group=lambda: None)))
    finally:
        ring.all_gather_tensor = gather


@pytest.mark.parametrize(
    "counts, isolated",
    [((3, 3, 6), False), ((1, 2, 10**30), False),
     ((1, 0, 4), True),  # refused before the gather, never a C++ division by 0
     ((1, -1, -(2**63)), True)],  # C++'s LLONG_MIN / -1 traps
)
def test_sync_tensor_counts_ranks_as_python_divides(counts, isolated):
    count, flat_count, gathered_count = counts

    def python():
        if flat_count == 0:
            raise ValueError("sync_tensor cannot gather a tensor without elements.")
        return ((1 * (gathered_count // flat_count),),)

    got = outcome_in_child("transforms.test_ring", "gathered_shape", *counts) if isolated else gathered_shape(*counts)
    assert got == outcome(python)


# ----------------------------------------------------------------------------------------------
# The algorithm


@pytest.fixture
def gpus(monkeypatch):
    """A machine of `gpus.count` GPUs with a default process group of `gpus.group_size` ranks (None: no
    group), whose mesh and rank are recorded; the options are restored afterwards."""

    class Gpus:
        count = 2
        group_size = 2
        meshes = []

    def init_device_mesh(device_type, shape, *, mesh_dim_names):
        Gpus.meshes.append((device_type, shape, mesh_dim_names))
        return MESH

    saved = options_now()
    monkeypatch.setattr(torch.cuda, "device_count", lambda: Gpus.count)
    monkeypatch.setattr(torch.distributed, "is_initialized", lambda: Gpus.group_size is not None)
    monkeypatch.setattr(torch.distributed, "get_world_size", lambda: Gpus.group_size)
    monkeypatch.setattr(torch.distributed, "init_device_mesh", init_device_mesh)
    monkeypatch.setattr(torch.distributed, "get_rank", lambda: 1)
    yield Gpus
    set_options(*saved)


def options_now():
    options = ring.ring_attention._cp_options
    return options.convert_to_f32, options.enable_load_balance, options.rotate_method


def set_options(convert_to_f32, enable_load_balance, rotate_method):
    options = ring.ring_attention._cp_options
    options.convert_to_f32, options.enable_load_balance, options.rotate_method = (
        convert_to_f32, enable_load_balance, rotate_method)


def assert_untouched(pipe, options_before):
    """Nothing of ring attention on the pipeline, its transformer and its blocks; the options as before."""
    assert "__call__" not in vars(pipe)
    transformer = getattr(pipe, "transformer", None)
    if transformer is not None:
        assert not {"forward", "inner_forward"} & set(vars(transformer))
        for block in getattr(transformer, "blocks", []):
            assert not {"forward", "original_forward"} & set(vars(block))
    assert options_now() == options_before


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

    assert options_now() == (False, False, ring.ring_attention._RotateMethod.ALL_GATHER)
    assert gpus.meshes == [("cuda", (2,), ("ring_dim",))]
    assert handed == [((flux_pipe.transformer, 2, ring_view._base_config, 1, MESH), {"step_driver": driver})]
    assert isinstance(vars(flux_pipe)["__call__"], Patch)


def test_apply_gives_wan_no_driver(gpus, monkeypatch):
    from fixtures.pipelines import tiny_wan_pipeline

    handed = []
    monkeypatch.setattr(ring, "wrap_wan3d_transformer_forward", lambda *a, **k: handed.append((a, k)))
    wan, ring_view = tiny_wan_pipeline(), view()
    wan.step_driver = object()
    ring.RingDistributer()._apply(wan, ring_view)
    assert handed == [((wan.transformer, 2, ring_view._base_config, 1, MESH), {})]
    assert options_now()[2] is ring.ring_attention._RotateMethod.ALL_TO_ALL


def _no_transformer(pipe, gpus):
    pipe.transformer = None


def _toy_transformer(pipe, gpus):
    pipe.transformer = ToyBackbone()


@pytest.mark.parametrize(
    "arrange, error, match",
    [
        (lambda pipe, gpus: setattr(gpus, "group_size", None), RuntimeError,
         "^Ring attention needs an initialised default process group"),
        (lambda pipe, gpus: setattr(gpus, "group_size", 3), RuntimeError,
         "^Ring attention runs one process per GPU, but the default process group has 3 ranks for 2 GPUs.$"),
        (_no_transformer, ValueError, "^Unsupported transformer type: <class 'NoneType'>$"),
        (_toy_transformer, ValueError, "^Unsupported transformer type: <class 'fixtures.pipelines.ToyBackbone'>$"),
    ],
)
def test_apply_refuses_before_any_change(gpus, flux_pipe, arrange, error, match):
    set_options(True, True, ring.ring_attention._RotateMethod.ALL_TO_ALL)
    before = options_now()
    arrange(flux_pipe, gpus)
    with pytest.raises(error, match=match):
        ring.RingDistributer()._apply(flux_pipe, view(convert_to_f32=False, rotate_method="ALL_GATHER"))
    assert_untouched(flux_pipe, before)
    assert gpus.meshes == []


def test_apply_refuses_a_pipeline_that_runs_ring_attention_already(gpus, flux_pipe):
    ring.wrap_flux2d_transformer_forward(flux_pipe.transformer, 2, CONFIG, 0, MESH)
    with pytest.raises(ValueError, match="already runs ring attention"):
        ring.RingDistributer()._apply(flux_pipe, view())
    ring.undo_ring_attention(flux_pipe)
    ring.wrap_pipeline_call(flux_pipe, 2)
    with pytest.raises(ValueError, match="already runs ring attention"):
        ring.RingDistributer()._apply(flux_pipe, view())
    assert gpus.meshes == [] and "forward" not in vars(flux_pipe.transformer)


class Unreadable:
    """A `forward` that cannot be read: wrapping its block fails."""

    def __get__(self, obj, owner=None):
        raise RuntimeError("this block's forward cannot be read")


def test_a_failure_after_the_first_change_undoes_everything(gpus):
    from fixtures.pipelines import tiny_wan_pipeline

    wan = tiny_wan_pipeline()
    last = wan.transformer.blocks[-1]
    last.__class__ = type("BrokenBlock", (type(last),), {"forward": Unreadable()})
    set_options(True, True, ring.ring_attention._RotateMethod.ALL_TO_ALL)
    before = options_now()
    with pytest.raises(RuntimeError, match="cannot be read"):
        ring.RingDistributer()._apply(wan, view(convert_to_f32=False, rotate_method="ALL_GATHER"))
    assert_untouched(wan, before)


def test_undo_under_a_later_layer_and_over_a_cache_driver(gpus, flux_pipe):
    from fixtures.pipelines import flux_call_kwargs, tiny_flux_pipeline
    from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper

    import veltix.algorithms.registry  # noqa: F401 - registers the algorithms
    from veltix.algorithms.caching.interval_caching import PeriodicCacher
    from veltix.algorithms.enhancers.upscale import UpscaleHelper

    config = SmashConfig()
    config["cacher"] = "periodic"
    PeriodicCacher()._apply(flux_pipe, SmashConfigPrefixWrapper(config, "periodic_"))
    transformer, driver = flux_pipe.transformer, flux_pipe.step_driver
    driver_call, driver_forward = vars(flux_pipe)["__call__"], vars(transformer)["forward"]
    set_options(True, True, ring.ring_attention._RotateMethod.ALL_TO_ALL)
    before = options_now()
    ring.RingDistributer()._apply(flux_pipe, view(convert_to_f32=False, rotate_method="ALL_GATHER"))
    later = UpscaleHelper(flux_pipe, None)  # an algorithm applied after ring attention, over its call wrapper
    later.enable()

    ring.undo_ring_attention(flux_pipe)  # as a failed smash does first
    assert options_now() == before and "inner_forward" not in vars(transformer)
    assert vars(transformer)["forward"] is driver_forward
    later.disable()
    assert vars(flux_pipe)["__call__"] is driver_call
    ring.undo_ring_attention(flux_pipe)  # nothing left: changes nothing
    driver.disable()
    assert_untouched(flux_pipe, before)

    # The pipeline runs in one process again: no seed exchange, no cut, no gather.
    with torch.no_grad():
        alone = tiny_flux_pipeline().__call__(**flux_call_kwargs(2)).images
        assert torch.equal(flux_pipe.__call__(**flux_call_kwargs(2)).images, alone)


@pytest.mark.parametrize("resampler", [None, "progressive_resolution"])
def test_a_smash_failing_after_ring_attention_takes_it_off_with_the_cache_driver(gpus, flux_pipe, monkeypatch, resampler):
    from fixtures.pipelines import flux_call_kwargs, tiny_flux_pipeline
    from velto.algorithms.compilation import TorchCompileCompiler
    from velto.config.smash_config import SmashConfig

    from veltix.smash import smash

    def failing(self, model, smash_config):
        raise RuntimeError("the compiler failed")

    monkeypatch.setattr(TorchCompileCompiler, "_apply", failing)
    config = SmashConfig()
    config["cacher"], config["distributer"], config["compiler"] = "auto", "ring_attn", "torch_compile"
    config["resampler"] = resampler
    before = options_now()
    with pytest.raises(RuntimeError, match="the compiler failed"):
        smash(flux_pipe, config)
    assert_untouched(flux_pipe, before)
    assert not {"step_driver", "resampling_helper"} & set(vars(flux_pipe))
    with torch.no_grad():
        alone = tiny_flux_pipeline().__call__(**flux_call_kwargs(2)).images
        assert torch.equal(flux_pipe.__call__(**flux_call_kwargs(2)).images, alone)


def resampled_flux():
    """The 64-pixel FLUX pipeline (4 x 4 tokens, 2 x 2 at the first stage) with progressive resolution."""
    from fixtures.image_pipelines import image_flux_pipeline
    from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper

    import veltix.algorithms.registry  # noqa: F401 - registers the algorithms
    from veltix.algorithms.resampling.progressive_resolution import ProgressiveResolutionResampler

    pipe = image_flux_pipeline()
    config = SmashConfig()
    config["resampler"] = "progressive_resolution"
    ProgressiveResolutionResampler()._apply(pipe, SmashConfigPrefixWrapper(config, "progressive_resolution_"))
    return pipe


def test_ring_goes_under_a_resampler_and_comes_out_from_under_it(log):
    import warnings

    from fixtures.image_pipelines import image_flux_call

    pipe, WORLD.this = resampled_flux(), 1
    transformer, resampler = pipe.transformer, pipe.resampling_helper
    before = resampler.backbone_call
    ring.wrap_flux2d_transformer_forward(transformer, 2, CONFIG, 1, MESH)

    # The resampler's wrapper stays on top and runs ring attention's, which runs the transformer's forward.
    top = vars(transformer)["forward"]
    assert top.replacement.__self__ is resampler and top.prior is resampler.backbone_call
    assert isinstance(top.prior, Patch) and top.prior.with_prior and transformer.inner_forward == before

    cut = []
    inner = transformer.inner_forward
    transformer.inner_forward = lambda hidden_states, *args, **kwargs: cut.append(hidden_states.shape[1]) or inner(
        hidden_states, *args, **kwargs)
    with torch.no_grad():
        pipe.__call__(**image_flux_call(5))
    assert cut == [2, 2, 8, 8, 8]  # this rank's half of the first stage's 2 x 2 tokens, then of the full 4 x 4
    transformer.inner_forward = inner

    # Switched off and on, the resampler leaves ring attention in place and goes back over it.
    ring_patch = top.prior
    resampler.disable()
    assert vars(transformer)["forward"] is ring_patch
    resampler.enable()
    assert vars(transformer)["forward"].prior is ring_patch and resampler.backbone_call is ring_patch

    # Taken off (a failed smash does it first), ring attention leaves the resampler as it found it.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ring.undo_ring_attention(pipe)
    top = vars(transformer)["forward"]
    assert top.replacement.__self__ is resampler and top.prior is None and resampler.backbone_call == before
    assert "inner_forward" not in vars(transformer)
    resampler.disable()
    assert_untouched(pipe, options_now())


def test_ring_refuses_a_resampler_that_another_layer_covers(gpus):
    import functools

    pipe = resampled_flux()
    transformer = pipe.transformer
    covered = transformer.forward
    # A hook as accelerate puts one over a forward: it names what it wraps.
    transformer.forward = functools.wraps(covered)(lambda *args, **kwargs: covered(*args, **kwargs))
    covering = transformer.forward
    with pytest.raises(ValueError, match="another wrapper has been put over the resampler's"):
        ring.wrap_flux2d_transformer_forward(transformer, 2, CONFIG, 0, MESH)
    assert vars(transformer)["forward"] is covering and "inner_forward" not in vars(transformer)


@pytest.mark.parametrize("family", ["hidream", "hunyuan", "qwen"])
def test_resampled_families_without_a_ring_path_are_refused_before_any_change(gpus, family):
    from fixtures.image_pipelines import hidream_pipeline
    from fixtures.video_pipelines import tiny_hunyuan_pipeline, tiny_qwen_pipeline
    from velto.config.smash_config import SmashConfig

    from veltix.smash import smash

    pipe = {"hidream": hidream_pipeline, "hunyuan": tiny_hunyuan_pipeline, "qwen": tiny_qwen_pipeline}[family]()
    config = SmashConfig()
    config["resampler"], config["distributer"] = "progressive_resolution", "ring_attn"
    transformer = type(pipe.transformer).__name__
    with pytest.raises(ValueError, match=f"^The algorithm 'ring_attn' does not support .*a {transformer}"):
        smash(pipe, config)
    assert "resampling_helper" not in vars(pipe) and "step" not in vars(pipe.scheduler)
    assert_untouched(pipe, options_now())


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


@pytest.mark.parametrize(
    "scenario, dict_type",
    [
        ("flux_transformer", "tuple"),  # FLUX's wrapper returns a plain tuple whatever `return_dict` says
        ("wan_transformer", "Transformer2DModelOutput"),
        ("wan22_transformer", "Transformer2DModelOutput"),  # per-token timesteps, each token its own
    ],
)
def test_transformer_on_two_ranks_equals_one_process(ranks, scenario, dict_type):
    for r in ranks:
        got = r[scenario]
        torch.testing.assert_close(got["ring"], got["single"], atol=1e-5, rtol=0)
        assert got["tuple"] and got["dict_type"] == dict_type
        torch.testing.assert_close(got["dict_call"], got["single"], atol=1e-5, rtol=0)


def test_wan22_pipeline_on_two_ranks_equals_one_process(ranks):
    for r in ranks:
        got = r["wan22_pipeline"]
        assert got["accepted"]
        torch.testing.assert_close(got["ring"], got["single"], atol=1e-5, rtol=0)


def test_refusals_come_before_any_collective_on_every_rank(ranks):
    for r in ranks:
        got = r["refusals"]
        assert got["world_size_above_group"] == (
            "ValueError: Ring attention was set up for 4 ranks, but the default process group has 2.")
        assert got["scalar"] == "ValueError: sync_tensor cannot gather a tensor without dimensions."
        assert got["then"].tolist() == [0, 1]  # no rank was left inside a collective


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


@pytest.mark.parametrize("case", ["flux_progressive", "flux_bottleneck_auto", "kontext_progressive", "wan_progressive"])
def test_resampled_pipeline_on_two_ranks_equals_one_process(ranks, case):
    for r in ranks:
        got = r["resampled_on_ring"][case]
        assert isinstance(got["ring"], torch.Tensor), got["ring"]
        torch.testing.assert_close(got["ring"], got["single"], atol=1e-5, rtol=0)
    # Without a generator the resampler draws its first latent from rank 0's seed on every rank.
    first, second = (r["resampled_on_ring"][case]["unseeded"] for r in ranks)
    torch.testing.assert_close(first, second, atol=0, rtol=0)
    assert not torch.allclose(first, ranks[0]["resampled_on_ring"][case]["ring"])


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="the real path needs 2 CUDA devices")
def test_apply_on_two_gpus():
    from transforms.ring_workers import run_ranks

    ranks = run_ranks(["cuda_flux_pipeline"], backend="nccl")
    for r in ranks:
        torch.testing.assert_close(r["cuda_flux_pipeline"]["ring"], r["cuda_flux_pipeline"]["single"], atol=1e-4, rtol=0)
    # Without a generator both ranks draw the same noise: rank 0's seed.
    torch.testing.assert_close(ranks[0]["cuda_flux_pipeline"]["drawn"], ranks[1]["cuda_flux_pipeline"]["drawn"])
