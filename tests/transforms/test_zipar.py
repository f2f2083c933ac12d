"""ZipAR decoding: the algorithm builds the generator with the configured window size, attaches it as
`zipar_helper`, enables it and returns the model; its model check is the host's Janus check."""

import pytest

import veltix.algorithms.decoding.row_parallel_decoding as zipar
from veltix.algorithms.decoding.row_parallel_decoding import ZipARDecoder
from veltix.algorithms.decoding.zipar_generator import JanusZipARGenerator


def view(window_size=None):
    from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper

    import veltix.algorithms.registry  # noqa: F401 - registers the algorithms

    config = SmashConfig()
    config["decoder"] = "zipar"
    if window_size is not None:
        config["zipar_window_size"] = window_size
    return SmashConfigPrefixWrapper(config, "zipar_")


class Model:
    pass


@pytest.mark.parametrize("window_size, expected", [(None, 8), (1, 1), (24, 24)])
def test_apply_attaches_the_enabled_generator(window_size, expected):
    model = Model()
    assert ZipARDecoder()._apply(model, view(window_size)) is model
    generator = model.zipar_helper
    assert isinstance(generator, JanusZipARGenerator) and generator.model is model
    assert generator.window_size == expected and generator.enabled


def test_a_window_outside_the_range_is_refused_by_the_configuration():
    with pytest.raises(ValueError):
        view(25)


def test_model_check_is_the_hosts_janus_check(monkeypatch):
    answer = object()
    monkeypatch.setattr(zipar, "is_janus_llamagen_ar", lambda model: answer)
    assert ZipARDecoder().model_check_fn(Model()) is answer
