"""The FP4 quantizer on FP-Quant's own layers, run in its pseudo-quantization mode on the CPU."""

import inspect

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
    assert [(layer, ptr) for layer, ptr in pre_forward_spy] == list(zip(layers, weights.values()))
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

    assert model.fc1 is fc1 and len(pre_forward_spy) == 2  # the configured targets, used as given
    for layer in (model.fc2, model.lm_head):
        assert type(layer) is FPQuantLinear and layer.config.forward_dtype is FPQuantDtype.NVFP4
        assert layer.weight is None
        assert isinstance(layer.bias, torch.nn.Parameter) and layer.bias.requires_grad
    assert torch.equal(model.fc2.bias, bias)


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ({"forward_dtype": "fp8"}, ValueError, "^Unsupported forward_dtype: fp8$"),
        ({"forward_dtype": None}, ValueError, "^Unsupported forward_dtype: None$"),
        # FP-Quant refuses MXFP4 on groups of 16, which the space offers: its first layer raises.
        ({"hadamard_group_size": 16}, ValueError, "MXFP4 can only be used with hadamard_group_size"),
    ],
)
def test_refused_settings_leave_the_model_untouched(settings, error, message):
    model = mlp()
    before = dict(model.named_children())
    with pytest.raises(error, match=message):
        Fp4Quantizer()._apply(model, view(**settings))
    assert dict(model.named_children()) == before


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
