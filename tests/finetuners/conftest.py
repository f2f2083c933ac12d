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
def datasets_cache(tmp_path, monkeypatch):
    import datasets

    folder = tmp_path / "hf_datasets"
    monkeypatch.setenv("HF_DATASETS_CACHE", str(folder))
    monkeypatch.setattr(datasets.config, "HF_DATASETS_CACHE", folder)
    return folder
