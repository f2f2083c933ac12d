"""What the search agent uses of the host stand-in: loading and flushing a configuration, its
attachments, saving and pickling it, forbidden combinations, and the evaluation of a pairwise task."""

import json
import logging
import pickle

import pytest
from ConfigSpace.exceptions import ForbiddenValueError

from velto import VeltoModel
from velto.config.smash_space import SMASH_SPACE
from velto.evaluation.evaluation_agent import EvaluationAgent
from velto.evaluation.metrics import LatencyMetric, MetricResult, StatefulMetric
from velto.evaluation.task import Task
from velto.logging.logger import VeltoLoggerContext, velto_logger
from veltix import SmashConfig  # the host's, with the package's algorithms registered


def test_load_dict_sets_only_its_keys_and_refuses_as_a_whole():
    config = SmashConfig()
    config.load_dict({"cacher": "periodic", "periodic_cache_interval": 3})
    config.load_dict({"compiler": "torch_compile"})
    assert (config["cacher"], config["periodic_cache_interval"], config["compiler"]) == ("periodic", 3, "torch_compile")
    for refused in ({"cacher": "auto", "auto_speed_factor": 7.0}, {"cacher": "auto", "no_such_key": 1}):
        with pytest.raises(ValueError):
            config.load_dict(refused)
        assert config["cacher"] == "periodic"


def test_flush_keeps_attachments_and_the_cache_dir_is_renewed(tmp_path):
    config = SmashConfig(cache_dir=tmp_path / "mine")
    config.add_tokenizer("tok")
    config.add_processor("proc")
    config.add_data(list(range(5)), [0], list(range(5)))
    config["cacher"] = "auto"
    with pytest.raises(TypeError):  # the record of a smash does not change
        config.frozen_copy().flush_configuration()
    config.flush_configuration()
    assert config["cacher"] is None and config["auto_speed_factor"] == 0.5
    assert (config.tokenizer, config.processor) == ("tok", "proc")
    config.datamodule.limit_datasets(3)
    assert len(list(config.datamodule.test_dataloader())) == 3
    config.reset_cache_dir()
    assert config.cache_dir.is_dir() and config.cache_dir != tmp_path / "mine"
    assert (tmp_path / "mine").is_dir()


def test_group_writes_that_do_not_combine_are_forbidden():
    config = SmashConfig()
    config["cacher"] = "auto"
    config["compiler"] = "torch_compile"  # the cachers name it
    config["resampler"] = "bottleneck"
    with pytest.raises(ForbiddenValueError):
        config["cacher"] = "block_caching"  # FLUX block caching does not combine with resampling
    assert config["cacher"] == "auto"


def test_save_and_pickle(tmp_path):
    config = SmashConfig()
    config.load_dict({"cacher": "periodic", "periodic_cache_interval": 4})
    config._prepare_saving = True
    config.save_to_json(tmp_path)
    saved = json.loads((tmp_path / "smash_config.json").read_text())["configuration"]
    assert saved["cacher"] == "periodic" and saved["periodic_cache_interval"] == 4
    copy = pickle.loads(pickle.dumps(config))
    assert copy._space is SMASH_SPACE and copy["periodic_cache_interval"] == 4 and copy._prepare_saving


class Echo(StatefulMetric):
    metric_name, is_pairwise = "echo", True

    def reset(self):
        self.pairs = []

    def update(self, outputs, reference=None):
        self.pairs.append((outputs, reference))

    def compute(self):
        return MetricResult(self.metric_name, self.pairs)


class Model:
    def __init__(self, offset):
        self.offset = offset

    def __call__(self, x):
        return x + self.offset


def test_pairwise_metrics_compare_with_the_first_unconfigured_model():
    latency = LatencyMetric(n_iterations=1, n_warmup_iterations=0)
    task = Task([Echo(), latency], device="cpu")
    task.dataloader = [1, 2]
    agent = EvaluationAgent(task)
    base = agent.evaluate(Model(0))
    assert [r.name for r in base] == ["latency"]
    compiled = SmashConfig()
    compiled["compiler"] = "torch_compile"
    assert agent.evaluate(VeltoModel(Model(0), smash_config=compiled))[0].result == [(1, 1), (2, 2)]
    assert agent.evaluate(VeltoModel(Model(10), smash_config=compiled))[0].result == [(11, 1), (12, 2)]
    with pytest.raises(ValueError):
        EvaluationAgent(task).evaluate(VeltoModel(Model(0), smash_config=compiled))


def test_logger_context_level():
    with VeltoLoggerContext(verbose=False, logging_level=logging.CRITICAL):
        assert velto_logger.level == logging.CRITICAL
    with VeltoLoggerContext(True, logging_level=logging.CRITICAL):
        assert velto_logger.level == logging.INFO
