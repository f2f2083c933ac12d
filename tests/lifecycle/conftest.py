"""Data for the recoverers of the lifecycle table; quiet training libraries."""

import pytest

from finetuners.conftest import quiet_training  # noqa: F401 - the training libraries stay quiet here too
from fixtures.text_pipelines import CAPTIONS, caption_datamodule, recorded_teacher_runs


@pytest.fixture(scope="session")
def distillation_records(tmp_path_factory):
    """A tiny SD teacher's runs of four training and two validation captions, two steps each."""
    captions = caption_datamodule(train=CAPTIONS[:4], val=CAPTIONS[4:6], test=CAPTIONS[6:7])
    return recorded_teacher_runs(tmp_path_factory.mktemp("distillation") / "data", captions, seed=1)
