"""Every caching algorithm applied through `smash` to the tiny FLUX and Stable Diffusion pipelines:
it runs, attaches its helper, computes the denoiser only where its schedule says, and `disable()`
gives back the uncached output. Also the smash entry's order, checks and model wrapper."""

import warnings

import pytest
import torch
from ConfigSpace.exceptions import ForbiddenValueError

from fixtures.pipelines import flux_call_kwargs, sd_call_kwargs, tiny_flux_pipeline, tiny_sd_pipeline
from velto.algorithms.caching import VeltoCacher
from velto.config.smash_config import SmashConfig
from velto.config.smash_space import SmashSpace
from veltix.algorithms.registry import VELTIX_ALGORITHMS
from veltix.smash import VeltixModel, smash

STEPS = 10
PIPELINES = {
    "flux": (tiny_flux_pipeline, flux_call_kwargs),
    "sd": (tiny_sd_pipeline, sd_call_kwargs),
}
CASES = [
    ("periodic", {}, "flux"),
    ("periodic", {}, "sd"),
    ("periodic", {"cache_mode": "taylor", "cache_interval": 3}, "flux"),
    ("periodic", {"cache_mode": "midpoint"}, "flux"),
    ("adaptive", {"threshold": 0.2}, "flux"),
    ("adaptive", {}, "sd"),
    ("auto", {}, "flux"),
    ("auto", {"speed_factor": 0.3, "cache_mode": "bdf"}, "sd"),
    ("taylor", {}, "flux"),
    ("taylor", {"max_order": 1}, "sd"),
    ("taylor_auto", {}, "flux"),
    ("taylor_auto", {"speed_factor": 0.3, "max_order": 2}, "sd"),
    ("block_caching", {}, "flux"),
]


def computed_counter(pipe, block_level):
    """Counts the denoiser computations that really run: a submodule that only the original
    forward (of the transformer, UNet or first transformer block) reaches."""
    if block_level:
        probe = pipe.transformer.transformer_blocks[0].norm1
    elif hasattr(pipe, "transformer"):
        probe = pipe.transformer.x_embedder
    else:
        probe = pipe.unet.conv_in
    calls = []
    probe.register_forward_hook(lambda *args: calls.append(1))
    return calls


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("algorithm, settings, family", CASES)
def test_caching_algorithm_through_smash(algorithm, settings, family):
    build, call_kwargs = PIPELINES[family]
    pipe = build()
    plain = pipe.__call__(**call_kwargs(STEPS))[0]

    config = SmashConfig()
    config["cacher"] = algorithm
    for short, value in settings.items():
        config[f"{algorithm}_{short}"] = value
    smashed = smash(pipe, config)
    assert isinstance(smashed, VeltixModel) and smashed.model is pipe

    block_level = algorithm == "block_caching"
    helper_name, other = ("step_driver", "flux_step_driver")
    if block_level:
        helper_name, other = other, helper_name
    helper = getattr(pipe, helper_name)
    assert not hasattr(pipe, other)
    computed = computed_counter(pipe, block_level)

    cached = smashed(**call_kwargs(STEPS))[0]
    schedule = helper.schedule if block_level else helper.schedule.schedule
    assert len(schedule) == STEPS and len(computed) == sum(schedule)
    if algorithm != "adaptive":  # the adaptive schedule may compute every step of a tiny model
        assert len(computed) < STEPS
    assert cached.shape == plain.shape and torch.isfinite(cached).all()

    helper.disable()
    assert torch.equal(pipe.__call__(**call_kwargs(STEPS))[0], plain)


USER_SCRIPT = '''\
config = SmashConfig()
config["cacher"] = algorithm
smashed = smash(pipe, config)
'''


@pytest.mark.parametrize("algorithm", ["taylor", "taylor_auto", "block_caching"])
def test_deprecation_warning_shows_at_the_users_smash_line_under_default_filters(algorithm):
    # Python's default filters show a DeprecationWarning only where it points into `__main__`.
    script = {"__name__": "__main__", "SmashConfig": SmashConfig, "smash": smash, "algorithm": algorithm}
    script["pipe"] = tiny_flux_pipeline()
    with warnings.catch_warnings(record=True) as caught:
        warnings.resetwarnings()
        warnings.filterwarnings("ignore", category=DeprecationWarning)
        warnings.filterwarnings("default", category=DeprecationWarning, module="__main__")
        exec(compile(USER_SCRIPT, "user_script.py", "exec"), script)
    assert [(w.category, w.filename, w.lineno) for w in caught] == [(DeprecationWarning, "user_script.py", 3)]
    assert "is deprecated" in str(caught[0].message)


def test_block_caching_refuses_true_cfg_and_recovers():
    def smashed_flux():
        config = SmashConfig()
        config["cacher"] = "block_caching"
        with pytest.warns(DeprecationWarning):
            return smash(tiny_flux_pipeline(), config)

    smashed = smashed_flux()
    with pytest.raises(ValueError, match="one transformer call per denoising step"):
        smashed(**flux_call_kwargs(4, true_cfg=True))
    after_refusal = smashed(**flux_call_kwargs(4))[0]  # nothing of the refused run is served
    assert torch.equal(after_refusal, smashed_flux()(**flux_call_kwargs(4))[0])


# ---------------------------------------------------------------------------------------------
# The smash entry, with recording algorithms


def recording_algorithm(name, group, log, compatible=None, supports=True):
    def apply(self, model, smash_config):
        log.append(("apply", name, smash_config["level"]))
        return model

    def pre_smash_hook(self, model, smash_config):
        log.append(("hook", name))

    from ConfigSpace import OrdinalHyperparameter

    namespace = {
        "algorithm_name": name,
        "algorithm_group": group,
        "references": {},
        "tokenizer_required": False,
        "processor_required": False,
        "dataset_required": False,
        "runs_on": ["cpu"],
        "compatible_algorithms": compatible or {},
        "get_hyperparameters": lambda self: [
            OrdinalHyperparameter("level", sequence=[1, 2], default_value=1)
        ],
        "model_check_fn": lambda self, model: supports,
        "_apply": apply,
    }
    if group == "recoverer":
        namespace["_pre_smash_hook"] = pre_smash_hook
    return type(name, (VeltoCacher,), namespace)


@pytest.fixture
def configured(monkeypatch):
    """A configuration over recording algorithms: configured(*classes) -> SmashConfig."""

    def make(*classes):
        space = SmashSpace()
        for cls in classes:
            space.register_algorithm(cls)
            monkeypatch.setitem(VELTIX_ALGORITHMS, cls.algorithm_name, cls)
        config = SmashConfig(space=space)
        for cls in classes:
            config[cls.algorithm_group] = cls.algorithm_name
        return config

    return make


class Pipe:
    def __call__(self, value):
        return ("class call", value)


def test_smash_applies_in_the_host_order_after_the_recoverer_hooks(configured):
    log = []
    resampler = recording_algorithm("resample", "resampler", log, {"cacher": ["cache"]})
    cacher = recording_algorithm("cache", "cacher", log)
    recoverer = recording_algorithm(
        "recover", "recoverer", log, {"cacher": ["cache"], "resampler": ["resample"]}
    )
    config = configured(resampler, cacher, recoverer)
    config["cache_level"] = 2

    pipe = Pipe()
    pipe.__call__ = lambda value: ("instance call", value)  # where the helpers install wrappers
    smashed = smash(pipe, config)
    assert log == [
        ("hook", "recover"),
        ("apply", "recover", 1),
        ("apply", "cache", 2),
        ("apply", "resample", 1),
    ]
    assert smashed("x") == ("instance call", "x")


def test_smash_checks_the_model_and_the_combination_before_applying(configured):
    log = []
    unsupported = configured(recording_algorithm("cache", "cacher", log, supports=False))
    with pytest.raises(ValueError, match="does not support a Pipe"):
        smash(Pipe(), unsupported)
    cacher = recording_algorithm("cache", "cacher", log)
    resampler = recording_algorithm("resample", "resampler", log, {"cacher": ["cache"]})
    with pytest.raises(ForbiddenValueError):  # the configuration refuses the pair itself
        configured(cacher, recording_algorithm("apart", "resampler", log))
    apart = configured(cacher, resampler)
    resampler.compatible_algorithms.clear()  # no longer combinable after it was configured
    with pytest.raises(ValueError, match="cannot be combined"):
        smash(Pipe(), apart)
    assert log == []


def test_destroy_switches_the_helpers_off_and_lets_go_of_the_model(configured):
    disabled = []

    class Helper:
        def __init__(self, name):
            self.name = name

        def disable(self):
            disabled.append(self.name)

    pipe = Pipe()
    smashed = smash(pipe, configured(recording_algorithm("cache", "cacher", [])))
    pipe.step_driver, pipe.resampling_helper = Helper("cache"), Helper("resample")  # as algorithms attach them
    assert smashed.step_driver is pipe.step_driver  # attributes are the model's
    smashed.destroy()
    assert disabled == ["resample", "cache"] and smashed.model is None


def test_the_package_root_exports_a_configuration_that_knows_the_cachers():
    import veltix

    config = veltix.SmashConfig()
    config["cacher"] = "taylor_auto"
    assert config["taylor_auto_max_order"] == 1
    assert {"periodic", "adaptive", "auto", "taylor", "taylor_auto", "block_caching"} <= set(
        VELTIX_ALGORITHMS
    )
