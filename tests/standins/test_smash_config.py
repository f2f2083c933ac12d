"""SmashConfig over ConfigSpace, the per-algorithm view and the host's hyperparameter kinds."""

import numpy as np
import pytest
import torch
from ConfigSpace import (
    CategoricalHyperparameter,
    OrdinalHyperparameter,
    UniformFloatHyperparameter,
    UniformIntegerHyperparameter,
)

from velto.algorithms.caching import VeltoCacher
from velto.algorithms.quantization import VeltoQuantizer
from velto.config.hyperparameters import Boolean
from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
from velto.config.smash_space import ALGORITHM_GROUPS, SmashSpace
from velto.config.target_modules import TargetModules


class Periodic(VeltoCacher):
    algorithm_name = "periodic"
    compatible_algorithms = {"quantizer": ["fp4"]}

    def get_hyperparameters(self):
        return [
            OrdinalHyperparameter("cache_interval", sequence=list(range(1, 8)), default_value=2),
            CategoricalHyperparameter(
                "cache_mode", choices=["default", "taylor"], default_value="default"
            ),
            Boolean("custom_model", default=False, meta={"desc": "custom"}),
        ]

    def model_check_fn(self, model):
        return True

    def _apply(self, model, smash_config):
        return model


class Auto(Periodic):
    algorithm_name = "auto"

    def get_hyperparameters(self):
        return [
            UniformFloatHyperparameter("speed_factor", lower=0.0, upper=1.0, default_value=0.5),
            UniformIntegerHyperparameter("warmup", lower=0, upper=10, default_value=2),
        ]


class Fp4(VeltoQuantizer):
    algorithm_name = "fp4"

    def get_hyperparameters(self):
        return [TargetModules("target_modules", default_value=None, meta={"desc": "which"})]

    def model_check_fn(self, model):
        return True

    def _apply(self, model, smash_config):
        return model


@pytest.fixture
def config(tmp_path):
    space = SmashSpace()
    for algorithm in (Periodic, Auto, Fp4):
        space.register_algorithm(algorithm)
    return SmashConfig(cache_dir=tmp_path / "cache", device="cpu", space=space)


def test_view_reads_short_keys_with_declared_defaults_and_types(config):
    config["cacher"] = "periodic"
    config["periodic_cache_interval"] = 3
    view = SmashConfigPrefixWrapper(config, "periodic_")
    assert view["cache_interval"] == 3
    assert view["cache_mode"] == "default"
    assert view["custom_model"] is False
    assert view["cache_dir"] == config.cache_dir and config.cache_dir.is_dir()
    assert view.device == "cpu" and view._base_config is config
    with pytest.raises(KeyError):
        view["speed_factor"]  # declared by another algorithm
    with pytest.raises(KeyError):
        view["nonexistent"]


@pytest.mark.parametrize(
    "key, given, expected",
    [
        ("periodic_cache_interval", np.int64(5), 5),
        ("periodic_cache_interval", 4.0, 4),
        ("periodic_cache_mode", np.str_("taylor"), "taylor"),
        ("periodic_custom_model", np.bool_(True), True),
        ("auto_speed_factor", 1, 1.0),
        ("auto_speed_factor", np.float64(0.25), 0.25),
        ("auto_warmup", np.int64(7), 7),
        ("fp4_target_modules", {"include": ["transformer.*"]}, {"include": ["transformer.*"]}),
    ],
)
def test_values_come_out_as_plain_python_values(config, key, given, expected):
    config[key] = given
    value = config[key]
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    "key, value",
    [
        ("periodic_cache_interval", 8),
        ("periodic_cache_interval", True),  # a bool is no number here
        ("periodic_custom_model", 1),  # nor a number a bool
        ("periodic_cache_mode", "bdf"),
        ("auto_speed_factor", 1.5),
        ("auto_speed_factor", "0.5"),
        ("auto_warmup", 2.5),
        ("fp4_target_modules", {"include": "transformer.*"}),
        ("cacher", "fp4"),  # registered, but in another group
        ("cacher", "unknown"),
    ],
)
def test_illegal_values_are_refused(config, key, value):
    before = config[key]
    with pytest.raises(ValueError):
        config[key] = value
    assert config[key] == before


@pytest.mark.parametrize(
    "key, value, legal",
    [
        ("periodic_cache_interval", 0, "an integer from 1 to 7"),
        ("periodic_cache_mode", "bdf", "one of 'default', 'taylor'"),
        ("periodic_custom_model", 1, "True or False"),
        ("auto_speed_factor", 1.5, "a number from 0.0 to 1.0"),
        ("auto_warmup", 2.5, "an integer from 0 to 10"),
        ("fp4_target_modules", {"only": ["a"]}, "None (the algorithm's own choice) or a dict with the keys 'include'"),
    ],
)
def test_a_refused_value_names_the_legal_ones(config, key, value, legal):
    with pytest.raises(ValueError) as refused:
        config[key] = value
    assert str(refused.value).startswith(f"{value!r} is not a legal value of {key!r}, which takes {legal}")


def test_registered_ranges_are_named():
    import veltix

    config = veltix.SmashConfig()  # the registered algorithms
    with pytest.raises(ValueError, match=r"0 is not a legal value of 'periodic_cache_interval', which takes an integer from 1 to 7\.$"):
        config["periodic_cache_interval"] = 0
    with pytest.raises(ValueError, match=r"which takes a number from 0\.001 to 0\.2\.$"):
        config["adaptive_threshold"] = 0.5
    with pytest.raises(KeyError) as unknown:
        config["periodic_cache_intervall"]
    message = str(unknown.value)
    assert "Did you mean 'periodic_cache_interval'" in message
    assert message.endswith("listed with their defaults and legal values in docs/algorithms.md.")
    assert "adaptive_threshold" not in message and len(message) < 600  # no dump of every key


def test_undeclared_keys_raise_key_error(config):
    with pytest.raises(KeyError):
        config["periodic_speed_factor"]
    with pytest.raises(KeyError):
        config["periodic_speed_factor"] = 0.5
    assert "periodic_cache_interval" in config and "periodic_speed_factor" not in config


def test_sampled_configurations_read_back_as_python_values(config):
    # ConfigSpace samples numpy scalars; written into the configuration they come out plain.
    sampled = config.config_space.sample_configuration(size=20)
    for configuration in sampled:
        for key, value in dict(configuration).items():
            config[key] = value
            assert not isinstance(config[key], np.generic)


def test_active_configuration_follows_the_chosen_algorithms(config):
    assert list(config._configuration) == ALGORITHM_GROUPS
    config["cacher"] = "auto"
    config["quantizer"] = "fp4"
    active = config._configuration
    assert list(active)[len(ALGORITHM_GROUPS) :] == [
        "fp4_target_modules",
        "auto_speed_factor",
        "auto_warmup",
    ]
    assert active["auto_speed_factor"] == 0.5
    with pytest.raises(KeyError):
        active["periodic_cache_interval"]
    assert active.config_space["cacher"].choices == (None, "periodic", "auto")
    assert isinstance(active.config_space["periodic_custom_model"], Boolean)


def test_config_space_conditions_hyperparameters_on_their_algorithm(config):
    space = config.config_space
    for configuration in space.sample_configuration(size=30):
        values = dict(configuration)
        assert ("periodic_cache_interval" in values) == (values["cacher"] == "periodic")
        assert ("auto_speed_factor" in values) == (values["cacher"] == "auto")


def test_registration_replaces_and_refuses_clashes():
    space = SmashSpace()
    space.register_algorithm(Periodic)
    space.register_algorithm(Periodic())  # again: replaced, not doubled
    assert space.algorithms_of("cacher") == ["periodic"]
    assert space.hyperparameter_names("periodic") == [
        "periodic_cache_interval",
        "periodic_cache_mode",
        "periodic_custom_model",
    ]

    class Clash(Periodic):
        algorithm_name = "periodic_cache"  # "periodic_cache" + "_mode" ...

        def get_hyperparameters(self):
            return [OrdinalHyperparameter("mode", sequence=[1, 2], default_value=1)]

    with pytest.raises(ValueError):
        space.register_algorithm(Clash)
    assert "periodic_cache" not in space.algorithms

    class Stray(Periodic):
        algorithm_name = "stray"
        algorithm_group = "no_such_group"

    with pytest.raises(ValueError):
        space.register_algorithm(Stray)


def test_boolean_samples_python_bools():
    switch = Boolean("flag", default=True, meta={"desc": "a switch"})
    assert switch.default_value is True and switch.meta == {"desc": "a switch"}
    assert isinstance(switch, CategoricalHyperparameter)
    assert all(type(switch.sample_value()) is bool for _ in range(5))


def test_target_modules_declaration():
    declared = TargetModules("target_modules", meta={"desc": "which"})
    assert declared.default_value is None and declared.value is None
    assert declared.legal_value({"include": ["a.*"], "exclude": ["*norm*"]})
    assert not declared.legal_value({"only": ["a"]})
    with pytest.raises(ValueError):
        TargetModules("target_modules", default_value=["a"])


def test_misuse_is_explained(config):
    with pytest.raises(KeyError) as unprefixed:
        config["cache_interval"]
    assert "did you mean 'periodic_cache_interval'" in str(unprefixed.value)
    with pytest.raises(KeyError) as unknown:
        config["periodc_cache_interval"]
    assert "Did you mean 'periodic_cache_interval'" in str(unknown.value) and "cacher" in str(unknown.value)
    with pytest.raises(ValueError, match="its algorithms are: 'periodic', 'auto'"):
        config["cacher"] = "periodc"
    with pytest.raises(KeyError, match=r"fixed when the configuration is made: SmashConfig\(device=...\)"):
        config["device"] = "cuda"
    config["cacher"] = "periodic"
    assert dict(config)["cacher"] == "periodic" and "periodic_cache_mode" in config.keys()


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("periodic",), {}, r"settings by keyword, not 'periodic' by position.* smash_config\['cacher'\] = 'periodic'"),
        (("some/folder",), {}, r"SmashConfig\(cache_dir=\.\.\.\)"),
        ((), {"cache_dir": 42}, "cache_dir must be a folder path .*not int"),
        ((), {"device": 42}, "device must be a str or a torch.device .*not int"),
    ],
)
def test_settings_of_the_wrong_kind_are_refused_without_making_a_folder(config, tmp_path, monkeypatch, args, kwargs, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=message):
        SmashConfig(*args, space=config._space, **kwargs)
    assert list(tmp_path.iterdir()) == [tmp_path / "cache"]  # only the fixture's folder
    assert SmashConfig(cache_dir=tmp_path / "mine", device=torch.device("cpu")).device == torch.device("cpu")


def test_a_temporary_cache_folder_lives_as_long_as_its_configuration():
    import gc

    config = SmashConfig(space=SmashSpace())
    assert config._cache_dir is None  # nothing made until something needs it
    folder = config.cache_dir
    assert folder.is_dir() and folder.name.startswith("velto_cache_")
    del config
    gc.collect()
    assert not folder.exists()


def test_smash_says_what_is_wrong():
    from veltix.smash import smash

    with pytest.raises(TypeError, match="smash_config must be a SmashConfig.*not dict"):
        smash(object(), {"cacher": "periodic"})
    with pytest.raises(TypeError, match="not NoneType"):
        smash(object(), None)
    config = SmashConfig()
    config["cacher"] = "periodic"
    with pytest.raises(ValueError, match="does not support a object: it is not a diffusers pipeline"):
        smash(object(), config)


def test_a_configuration_selecting_nothing_records_no_smash(flux_pipe):
    from veltix.smash import smash, unsmash

    with pytest.warns(UserWarning, match=r"selects no algorithm, so smash\(\) leaves the model as it is") as caught:
        empty = smash(flux_pipe, SmashConfig())
    assert caught[0].filename == __file__
    assert empty.model is flux_pipe and "__call__" not in vars(flux_pipe)
    config = SmashConfig()
    config["cacher"] = "periodic"
    smash(flux_pipe, config)  # a real smash afterwards is not refused
    assert hasattr(flux_pipe, "step_driver")
    empty.destroy()  # undoes nothing: it smashed nothing
    assert hasattr(flux_pipe, "step_driver")
    unsmash(flux_pipe)
