"""Quiet training libraries, and the datasets cache in a temporary folder."""
import logging
import warnings

import pytest


@pytest.fixture(autouse=True)
def quiet_training():
    """No progress bars or tips from the training libraries in the test output."""
    loggers = [logging.getLogger(name) for name in ("pytorch_lightning", "lightning.pytorch", "lightning_fabric")]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.ERROR)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*does not have many workers.*")
        warnings.filterwarnings("ignore", message=".*LeafSpec.*")
        yield
    for logger, level in zip(loggers, levels):
        logger.setLevel(level)


@pytest.fixture
def seed_variables(request, monkeypatch):
    """Lightning's seed variables as the caller has them: unset, or (parametrized) set to a value of its own."""
    from finetuners.helpers import SEED_VARIABLES

    value = getattr(request, "param", None)
    for name in SEED_VARIABLES:
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    return value


@pytest.fixture
def datasets_cache(tmp_path, monkeypatch):
    import datasets

    folder = tmp_path / "hf_datasets"
    monkeypatch.setenv("HF_DATASETS_CACHE", str(folder))
    monkeypatch.setattr(datasets.config, "HF_DATASETS_CACHE", folder)
    return folder
