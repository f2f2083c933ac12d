"""The FP4 quantizer on FP-Quant's own layers, run in its pseudo-quantization mode on the CPU."""

import copy
import inspect
import os
import subprocess
import sys
import textwrap

import pytest
import torch
from ConfigSpace import CategoricalHyperparameter, OrdinalHyperparameter
from fp_quant import FPQuantDtype, FPQuantLinear
from scipy.linalg import hadamard

from velto.algorithms.quantization import VeltoQuantizer
from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
from velto.config.target_modules import TargetModules
from velto.engine.save import SAVE_FUNCTIONS
from veltix.algorithms.quantization import float4_quant
from veltix.algorithms.quantization.float4_quant import Fp4Quantizer, quantize_linear_layer_fp4
from veltix.algorithms.registry import VELTIX_ALGORITHMS

pytestmark = [
    pytest.mark.usefixtures("fp_quant_kernels"),
    # Masked lanes of the interpreted kernels take the log of zero; harmless.
    pytest.mark.filterwarnings("ignore::RuntimeWarning"),
]

EXCLUDE = ["*embed*", "*norm*", "*.proj_out", "*lm_head"]
TARGETS_DESC = (
    "Precise choices of which modules to quantize, e.g. {include: ['transformer.*']} to quantize only "
    "the transformer in a diffusion pipeline. See the target modules documentation for more details."
)


class Mlp(torch.nn.Module):
    """64-wide layers: FP-Quant's transform works on groups of the input features."""

    def __init__(self, bias=False):
        super().__init__()
        self.fc1 = torch.nn.Linear(64, 64, bias=bias)
        self.act = torch.nn.GELU()
        self.fc2 = torch.nn.Linear(64, 64, bias=bias)
        self.norm_out = torch.nn.Linear(64, 64, bias=bias)  # excluded by default ("*norm*")
        self.lm_head = torch.nn.Linear(64, 8, bias=bias)  # excluded by default

    def forward(self, x):
        return self.lm_head(self.norm_out(self.fc2(self.act(self.fc1(x)))))


def mlp(bias=False):
    torch.manual_seed(0)
    return Mlp(bias)


def view(forward_dtype="mxfp4", hadamard_group_size=32, target_modules=None):
    """The algorithm's configuration view, read by short keys (values past the declared space too)."""
    return {
        "forward_dtype": forward_dtype,
        "hadamard_group_size": hadamard_group_size,
        "target_modules": target_modules,
    }


E2M1 = torch.tensor([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])
E2M1_EDGES = torch.tensor([0.25, 0.75, 1.25, 1.75, 2.5, 3.5, 5.0])


def mxfp4_abs_max(t):
    """MXFP4 with abs-max scales: a Hadamard transform per 32 values, each group divided by its scale
    (2**(floor(log2(abs max)) - 2) / 0.75: a power of two times 4/3), rounded to the E2M1 grid, scaled back."""
    transform = torch.tensor(hadamard(32) * 32**-0.5, dtype=t.dtype)
    groups = t.reshape(-1, 32) @ transform
    scale = torch.exp2(torch.floor(torch.log2(groups.abs().amax(-1, keepdim=True))) - 2) / 0.75
    scaled = groups / scale
    grid = E2M1[torch.bucketize(scaled.abs(), E2M1_EDGES)] * torch.where(scaled > 0, 1.0, -1.0)
    return (grid * scale).reshape(t.shape)


def test_declares_the_host_protocol():
    assert issubclass(Fp4Quantizer, VeltoQuantizer) and VELTIX_ALGORITHMS["fp4"] is Fp4Quantizer
    assert Fp4Quantizer.algorithm_name == "fp4"
    assert list(Fp4Quantizer.references) == ["Github"]
    assert Fp4Quantizer.save_fn is SAVE_FUNCTIONS.save_before_apply
    assert (Fp4Quantizer.tokenizer_required, Fp4Quantizer.processor_required, Fp4Quantizer.dataset_required) == (
        False, False, False)
    assert Fp4Quantizer.runs_on == ["cuda", "accelerate"]
    assert Fp4Quantizer.compatible_algorithms == {
        "factorizer": ["qkv_diffusers"],
        "cacher": ["block_caching", "periodic", "adaptive", "fora", "auto", "deepcache", "taylor", "taylor_auto"],
        "distributer": ["ring_attn"],
        "resampler": ["bottleneck", "progressive_resolution"],
    }
    assert list(Fp4Quantizer.compatible_algorithms) == ["factorizer", "cacher", "distributer", "resampler"]

    dtype, group, targets = Fp4Quantizer().get_hyperparameters()
    assert isinstance(dtype, CategoricalHyperparameter) and dtype.name == "forward_dtype"
    assert (tuple(dtype.choices), dtype.default_value) == (("mxfp4", "nvfp4"), "mxfp4")
    assert dtype.meta == {"desc": "The float4 dtype to use for weight quantization."}
    assert isinstance(group, OrdinalHyperparameter) and group.name == "hadamard_group_size"
    assert (tuple(group.sequence), group.default_value) == ((32, 16), 32)
    assert group.meta == {"desc": "The size for computing the hadamard transform."}
    assert isinstance(targets, TargetModules) and targets.name == "target_modules"
    assert targets.default_value is None and targets.meta == {"desc": TARGETS_DESC}
    assert list(inspect.signature(Fp4Quantizer._apply).parameters) == ["self", "model", "smash_config"]


def test_model_check_and_default_targets(sd_pipe, flux_pipe, monkeypatch):
    quantizer = Fp4Quantizer()
    cases = [(mlp(), "*"), (sd_pipe, "unet.*"), (flux_pipe, "transformer.*")]
    for model, include in cases:
        assert quantizer.model_check_fn(model) is True
        defaults = quantizer.get_model_dependent_hyperparameter_defaults(model, None)
        assert defaults == {"include": [include], "exclude": EXCLUDE} and list(defaults) == ["include", "exclude"]
        assert defaults is not quantizer.get_model_dependent_hyperparameter_defaults(model, None)
    assert quantizer.model_check_fn(object()) is False

    # A pipeline that answers both checks counts as a UNet pipeline.
    monkeypatch.setattr(float4_quant, "is_transformer_pipeline", lambda model: True)
    assert quantizer.get_model_dependent_hyperparameter_defaults(sd_pipe, None)["include"] == ["unet.*"]


@pytest.mark.parametrize(
    "cuda, capability, pseudoquant",
    [(False, None, True), (True, (12, 0), False), (True, (9, 0), True), (True, (10, 0), True)],
)
def test_packages_and_the_pseudoquantization_decision(monkeypatch, cuda, capability, pseudoquant):
    asked = []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    monkeypatch.setattr(torch.cuda, "current_device", lambda: 3)
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device: asked.append(device) or capability)
    packages = Fp4Quantizer().import_algorithm_packages()
    import fp_quant

    assert list(packages) == [
        "FPQuantLinear", "FPQuantConfig", "FPQuantDtype", "pseudoquant", "replace_with_fp_quant_linear"]
    assert packages["FPQuantLinear"] is fp_quant.FPQuantLinear and packages["FPQuantDtype"] is fp_quant.FPQuantDtype
    assert packages["FPQuantConfig"] is fp_quant.FPQuantConfig
    assert packages["replace_with_fp_quant_linear"] is fp_quant.replace_with_fp_quant_linear
    assert packages["pseudoquant"] is pseudoquant
    assert asked == ([3] if cuda else [])


@pytest.fixture
def pre_forward_spy(monkeypatch):
    """Each pre_forward call: (the layer, its weight's data pointer at the time)."""
    calls = []
    original = FPQuantLinear.pre_forward

    def spy(self):
        calls.append((self, self.weight.data_ptr()))
        return original(self)

    monkeypatch.setattr(FPQuantLinear, "pre_forward", spy)
    return calls


def calls_on(calls, layers):
    """The spied calls made on `layers` (the quantizer also quantizes a small probe layer first)."""
    return [(layer, ptr) for layer, ptr in calls if any(layer is kept for kept in layers)]


def test_apply_exchanges_the_default_targets_and_matches_mxfp4(pre_forward_spy):
    model = mlp()
    fc1, fc2, kept = model.fc1, model.fc2, (model.norm_out, model.lm_head)
    weights = {"fc1": fc1.weight.data_ptr(), "fc2": fc2.weight.data_ptr()}
    x = torch.randn(3, 64)
    expected = kept[1](kept[0](torch.nn.functional.linear(
        mxfp4_abs_max(torch.nn.functional.gelu(torch.nn.functional.linear(
            mxfp4_abs_max(x), mxfp4_abs_max(fc1.weight.detach())))),
        mxfp4_abs_max(fc2.weight.detach()))))

    assert Fp4Quantizer()._apply(model, view()) is model

    assert (model.norm_out, model.lm_head) == kept
    layers = [model.fc1, model.fc2]
    assert all(type(layer) is FPQuantLinear for layer in layers)
    assert calls_on(pre_forward_spy, layers) == list(zip(layers, weights.values()))
    config = model.fc1.config
    assert model.fc2.config is config
    assert (config.forward_dtype, config.backward_dtype, config.forward_method) == (
        FPQuantDtype.MXFP4, FPQuantDtype.BF16, "abs_max")
    assert (config.hadamard_group_size, config.pseudoquantization) == (32, True)
    for layer in layers:
        assert layer.weight is None and layer.bias is None and not layer.dqweight.requires_grad
    with torch.no_grad():
        assert torch.equal(model(x), expected)


def test_apply_through_the_host_view_with_nvfp4_and_biases(pre_forward_spy):
    from veltix.algorithms.registry import VELTIX_ALGORITHMS  # noqa: F401  (registers "fp4")

    config = SmashConfig()
    config["quantizer"] = "fp4"
    config["fp4_forward_dtype"] = "nvfp4"
    config["fp4_target_modules"] = {"include": ["fc2", "lm_head"]}
    model = mlp(bias=True)
    fc1, bias = model.fc1, model.fc2.bias.detach().clone()

    Fp4Quantizer()._apply(model, SmashConfigPrefixWrapper(config, "fp4_"))

    # The configured targets, used as given.
    assert model.fc1 is fc1 and len(calls_on(pre_forward_spy, [model.fc2, model.lm_head])) == 2
    for layer in (model.fc2, model.lm_head):
        assert type(layer) is FPQuantLinear and layer.config.forward_dtype is FPQuantDtype.NVFP4
        assert layer.weight is None
        assert isinstance(layer.bias, torch.nn.Parameter) and layer.bias.requires_grad
    assert torch.equal(model.fc2.bias, bias)


def real_fp4_kernels(monkeypatch):
    """FP-Quant as on a GPU of compute capability 12: real quantization (its kernels taken as present)."""
    import fp_quant.module.linear

    monkeypatch.setattr(fp_quant.module.linear, "HAS_QUTLASS", True)
    packages = Fp4Quantizer.import_algorithm_packages

    monkeypatch.setattr(Fp4Quantizer, "import_algorithm_packages", lambda self: {
        **packages(self), "pseudoquant": False})


@pytest.mark.parametrize(
    "settings, setup, error, message",
    [
        ({"forward_dtype": "fp8"}, None, ValueError, "^Unsupported forward_dtype: fp8$"),
        ({"forward_dtype": None}, None, ValueError, "^Unsupported forward_dtype: None$"),
        # FP-Quant refuses MXFP4 on groups of 16, which the space offers.
        ({"hadamard_group_size": 16}, None, ValueError, "MXFP4 can only be used with hadamard_group_size"),
        # Groups wider than a layer's inputs: every layer is checked before the first one changes.
        ({"hadamard_group_size": 128}, None, ValueError,
         r"^Cannot quantize layer `fc1` to FP4: its in_features \(64\) must be a multiple of fp4_hadamard_group_size "
         r"\(128\); leave it out with an \"exclude\" pattern in fp4_target_modules. No layer was changed.$"),
        # Real FP4 kernels need the weights on the GPU.
        ({}, real_fp4_kernels, ValueError,
         "^Cannot quantize layer `fc1` to FP4: FP-Quant's FP4 kernels need its weight on a CUDA or XPU device, "
         "not cpu. No layer was changed.$"),
    ],
)
def test_refused_settings_leave_the_model_untouched(monkeypatch, settings, setup, error, message):
    if setup:
        setup(monkeypatch)
    model = mlp()
    before = dict(model.named_children())
    with pytest.raises(error, match=message):
        Fp4Quantizer()._apply(model, view(**settings))
    assert dict(model.named_children()) == before


def test_a_layer_the_transform_cannot_group_is_refused_before_any_change(sd_pipe):
    # The default targets of the tiny UNet include its time embedding projections, 16 inputs wide.
    modules = dict(sd_pipe.unet.named_modules())
    with pytest.raises(ValueError, match=r"^Cannot quantize layer `unet\.down_blocks\.0\.resnets\.0\.time_emb_proj` "
                                         r"to FP4: its in_features \(16\) must be a multiple of "
                                         r"fp4_hadamard_group_size \(32\)"):
        Fp4Quantizer()._apply(sd_pipe, view())
    assert dict(sd_pipe.unet.named_modules()) == modules
    assert not any(isinstance(module, FPQuantLinear) for module in sd_pipe.unet.modules())


def test_a_failure_midway_puts_the_exchanged_layers_back(monkeypatch):
    model = mlp(bias=True)
    before = dict(model.named_children())
    x = torch.randn(2, 64)
    with torch.no_grad():
        expected = model(x)

    exchanged = []

    def fails_on_fc2(parent, child_name, **kwargs):
        quantize_linear_layer_fp4(parent, child_name, **kwargs)
        exchanged.append(getattr(parent, child_name))
        if child_name == "fc2":  # after its FP4 layer was set in place
            raise RuntimeError("out of memory")

    monkeypatch.setattr(float4_quant, "quantize_linear_layer_fp4", fails_on_fc2)
    with pytest.raises(RuntimeError, match="out of memory"):
        Fp4Quantizer()._apply(model, view())
    assert dict(model.named_children()) == before
    # The bias correction of the layer exchanged before goes with it.
    assert len(exchanged) == 2 and not any(layer._forward_hooks for layer in exchanged)
    with torch.no_grad():
        assert torch.equal(model(x), expected)


def test_a_second_smash_is_refused_before_any_change():
    model = mlp()
    Fp4Quantizer()._apply(model, view(target_modules={"include": ["fc2"]}))
    after_first = dict(model.named_children())
    # The defaults target fc1 and fc2; fc2 already is an FP4 layer.
    with pytest.raises(ValueError) as refused:
        Fp4Quantizer()._apply(model, view())
    assert str(refused.value) == (
        "This model's layer `fc2` already is an FP4 layer (FPQuantLinear), from an earlier smash: quantizing it "
        "again is refused. FP4 quantization cannot be undone in place; to smash again, start from the unquantized "
        "model (load it afresh, or smash a copy taken before the first smash).")
    assert dict(model.named_children()) == after_first


def test_runs_in_the_interpreter_with_fp_quants_kernels_as_shipped(monkeypatch):
    """Without a GPU the kernels run in Triton's interpreter, which cannot benchmark an autotuned kernel's
    configurations: the quantizer keeps one."""
    from fp_quant.module.triton import mxfp4

    kernel = mxfp4.mxfp4_forward_kernel
    monkeypatch.setattr(kernel, "configs", kernel.configs * 2)
    monkeypatch.setattr(kernel, "cache", {})  # no choice remembered from earlier runs
    model = mlp()
    Fp4Quantizer()._apply(model, view())
    assert type(model.fc1) is FPQuantLinear and len(kernel.configs) == 1
    with torch.no_grad():
        assert torch.isfinite(model(torch.randn(2, 64))).all()


def test_without_the_interpreter_the_kernels_are_refused_before_any_change():
    script = textwrap.dedent("""
        import torch
        from veltix.algorithms.quantization.float4_quant import Fp4Quantizer

        model = torch.nn.Sequential(torch.nn.Linear(64, 64))
        layer = model[0]
        try:
            Fp4Quantizer()._apply(model, {"forward_dtype": "mxfp4", "hadamard_group_size": 32,
                                          "target_modules": None})
        except RuntimeError as error:
            print(error)
            print(model[0] is layer)
    """)
    env = {key: value for key, value in os.environ.items() if key != "TRITON_INTERPRET"}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert done.stdout.splitlines() == [
        "FP-Quant's FP4 kernels cannot run on cpu. Without a CUDA device they run in Triton's interpreter, which "
        "must be on before Triton is first imported: start Python with TRITON_INTERPRET=1 in the environment. "
        "No layer was changed.",
        "True",
    ], done.stderr


@pytest.fixture
def bfloat16_dot_widened(monkeypatch):
    """Triton's interpreter as a release that handles bfloat16 in `tl.dot` would run it. As installed, it
    multiplies the raw 16-bit patterns of bfloat16 operands as integers (it widens only 8-bit floats), so
    FP-Quant's kernels give values around 1e10 for bfloat16."""
    import triton.language as tl
    from triton.runtime.interpreter import InterpreterBuilder

    create_dot = InterpreterBuilder.create_dot

    def widened(self, a, b, d, *precision):
        a, b = (self.cast_impl(t, tl.float32) if t.dtype.scalar == tl.bfloat16 else t for t in (a, b))
        return create_dot(self, a, b, d, *precision)

    monkeypatch.setattr(InterpreterBuilder, "create_dot", widened)


def nan_kernel(monkeypatch):
    """FP-Quant's MXFP4 kernel broken for every dtype: NaN throughout."""
    import fp_quant.module.pseudoquant_linear_fns as fns

    monkeypatch.setattr(fns, "mxfp4_forward_kernel_wrapper", lambda x, hadamard_matrix, **kwargs: (
        torch.full_like(x, float("nan")), torch.ones_like(x, dtype=torch.bool)))


WRONGLY = (r"^FP-Quant's FP4 kernels quantize {} weights on cpu wrongly: a test weight came out off by {} where FP4 "
           r"rounding allows \S+, so the model would compute garbage\. Without a GPU they run in Triton's "
           r"interpreter: cast the model to float32 or float16 first, or run it on a GPU\. No layer was changed\.$")


@pytest.mark.parametrize(
    "dtype, forward_dtype, setup, off",
    [
        (torch.bfloat16, "mxfp4", None, r"\S+"),  # the interpreter's bfloat16, as installed
        (torch.bfloat16, "nvfp4", None, r"\S+"),
        (torch.float32, "mxfp4", nan_kernel, "nan"),  # a result no comparison passes
    ],
    ids=["bfloat16-mxfp4", "bfloat16-nvfp4", "nan-kernel"],
)
def test_a_dtype_the_kernels_quantize_wrongly_is_refused_before_any_change(monkeypatch, dtype, forward_dtype, setup,
                                                                          off):
    if setup:
        setup(monkeypatch)
    # Only fc2 has the dtype: fc1, in float32, comes first and would be exchanged first.
    model = mlp(bias=True)
    model.fc2.to(dtype)
    before = dict(model.named_children())
    state = {name: value.clone() for name, value in model.state_dict().items()}
    with pytest.raises(ValueError, match=WRONGLY.format(str(dtype).replace(".", r"\."), off)):
        Fp4Quantizer()._apply(model, view(forward_dtype=forward_dtype))
    assert dict(model.named_children()) == before
    after = model.state_dict()
    assert all(torch.equal(after[name], value) and after[name].dtype == value.dtype for name, value in state.items())
    assert not any(module._forward_hooks for module in model.modules())


@pytest.mark.parametrize(
    "dtype, kernels",
    [
        (torch.float32, None),
        (torch.float16, None),
        # Kernels that quantize bfloat16 correctly are left alone: no dtype is refused by its name.
        (torch.bfloat16, "bfloat16_dot_widened"),
    ],
)
def test_quantized_outputs_stay_near_the_full_precision_model(request, dtype, kernels):
    if kernels:
        request.getfixturevalue(kernels)
    model = mlp().to(dtype)
    reference = copy.deepcopy(model)
    Fp4Quantizer()._apply(model, view())
    assert type(model.fc1) is FPQuantLinear and type(model.fc2) is FPQuantLinear
    x = torch.randn(4, 64, dtype=dtype)
    with torch.no_grad():
        out, expected = model(x).float(), reference(x).float()
    assert ((out - expected).norm() / expected.norm()).item() < 0.4


def test_configured_targets_skip_the_defaults_and_empty_roots_stay(monkeypatch):
    roots = []

    def map_roots(fn, model, target_modules):
        roots.append(fn)
        assert fn(None, model, []) is model
        return fn("root", model, ["fc1", "act"])

    monkeypatch.setattr(float4_quant, "map_targeted_nn_roots", map_roots)
    quantizer = Fp4Quantizer()
    quantizer.get_model_dependent_hyperparameter_defaults = None  # must not be consulted
    model = mlp()
    assert quantizer._apply(model, view(target_modules={"include": ["fc1"]})) is model
    assert type(model.fc1) is FPQuantLinear and isinstance(model.act, torch.nn.GELU)

    (per_root,) = roots
    assert per_root.__name__ == "quantize_nn_module"
    assert list(inspect.signature(per_root).parameters) == ["attr_name", "module", "subpaths"]
    with pytest.raises(TypeError, match="argument 'attr_name' must be str or None, not int"):
        per_root(0, model, [])
    with pytest.raises(TypeError, match="argument 'subpaths' must be list, not tuple"):
        per_root(None, model, ("fc2",))
    quantizer._apply(mlp(), view(target_modules={"include": ["fc1"]}))
    assert roots[1] is not per_root  # made afresh per call


def test_a_failing_pre_forward_leaves_the_new_layer_in_place():
    class Fails(FPQuantLinear):
        def pre_forward(self):
            raise RuntimeError("no kernels")

    model = mlp(bias=True)
    old = model.fc1
    config = Fp4Quantizer().import_algorithm_packages()["FPQuantConfig"](
        pseudoquantization=True, forward_method="abs_max", backward_dtype=FPQuantDtype.BF16)
    with pytest.raises(RuntimeError, match="no kernels"):
        quantize_linear_layer_fp4(model, "fc1", fp_quant_linear_class=Fails, fp_quant_linear_config=config)
    assert type(model.fc1) is Fails
    assert model.fc1.weight.data_ptr() == old.weight.data_ptr() and torch.equal(model.fc1.bias, old.bias)


def linear_pair():
    """A 64-wide layer with a bias, and the same layer without it."""
    torch.manual_seed(1)
    biased = torch.nn.Sequential(torch.nn.Linear(64, 64))
    plain = torch.nn.Sequential(torch.nn.Linear(64, 64, bias=False))
    with torch.no_grad():
        biased[0].bias.copy_(torch.linspace(-2, 2, 64))
        plain[0].weight.copy_(biased[0].weight)
    return biased, plain


def test_a_biased_layer_adds_its_bias_once_and_trains_it_once():
    biased, plain = linear_pair()
    bias = biased[0].bias.detach().clone()
    for model in (biased, plain):
        Fp4Quantizer()._apply(model, view())

    x = torch.randn(2, 3, 64)
    x_biased, x_plain = x.clone().requires_grad_(), x.clone().requires_grad_()
    out = biased(x_biased)
    expected = plain(x_plain)
    torch.testing.assert_close(out, expected + bias)

    # d(output)/d(bias) is 1: summed over the 2 x 3 rows of the batch, each entry's gradient is 6.
    out.sum().backward()
    expected.sum().backward()
    assert torch.equal(biased[0].bias.grad, torch.full((64,), 6.0))
    assert torch.equal(x_biased.grad, x_plain.grad)
    # One correction on the layer with a bias, none on the other.
    assert len(biased[0]._forward_hooks) == 1 and not plain[0]._forward_hooks


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_a_zero_layer_returns_its_bias_and_copies_keep_the_correction(dtype, bfloat16_dot_widened):
    import pickle

    model = torch.nn.Sequential(torch.nn.Linear(64, 64, dtype=dtype))
    with torch.no_grad():
        model[0].weight.zero_()
        model[0].bias.fill_(1.0)
    Fp4Quantizer()._apply(model, view())
    x = torch.randn(4, 64, dtype=dtype)
    with torch.no_grad():
        for copied in (model, copy.deepcopy(model), pickle.loads(pickle.dumps(model))):
            assert torch.equal(copied(x), torch.ones(4, 64, dtype=dtype))
            assert len(copied[0]._forward_hooks) == 1


class SoundNoMasterFn(torch.autograd.Function):
    """FP-Quant's pseudo-quantized forward without master weights as a release without the fault would have
    it: the bias added once."""

    @staticmethod
    def forward(ctx, x, weight_dq, weight_global_scale, act_global_scale, bias, hadamard, dtype, method):
        from fp_quant.module.pseudoquant_linear_fns import PseudoQuant4x16NoMasterFn

        y = PseudoQuant4x16NoMasterFn.forward(
            ctx, x, weight_dq, weight_global_scale, act_global_scale, None, hadamard, dtype, method)
        ctx.bias_present = bias is not None
        return y if bias is None else y + bias

    @staticmethod
    def backward(ctx, grad_output):
        from fp_quant.module.pseudoquant_linear_fns import PseudoQuant4x16NoMasterFn

        return PseudoQuant4x16NoMasterFn.backward(ctx, grad_output)


def test_a_release_that_adds_the_bias_once_is_left_alone(monkeypatch):
    import fp_quant.module.linear

    monkeypatch.setattr(fp_quant.module.linear, "PseudoQuant4x16NoMasterFn", SoundNoMasterFn)
    biased, plain = linear_pair()
    bias = biased[0].bias.detach().clone()
    for model in (biased, plain):
        Fp4Quantizer()._apply(model, view())
    assert not biased[0]._forward_hooks
    x = torch.randn(3, 64)
    with torch.no_grad():
        torch.testing.assert_close(biased(x), plain(x) + bias)
