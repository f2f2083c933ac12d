"""The recorded teacher runs that the distillation recoverers train on, built once."""

import pytest

from fixtures.text_pipelines import CAPTIONS, caption_datamodule, recorded_teacher_runs


@pytest.fixture(scope="session")
def recorded(tmp_path_factory):
    """A tiny SD teacher's recorded runs: two training captions, one for validation, two steps each."""
    captions = caption_datamodule(train=CAPTIONS[:2], val=CAPTIONS[2:3], test=CAPTIONS[3:4])
    return recorded_teacher_runs(tmp_path_factory.mktemp("distillation") / "data", captions)
