"""Data for the recoverers of the lifecycle table; quiet training libraries."""

import pytest
import torch

from finetuners.conftest import quiet_training  # noqa: F401 - the training libraries stay quiet here too
from fixtures.text_pipelines import CAPTIONS, SD_RUN_KWARGS, caption_datamodule, tiny_text_sd_pipeline


@pytest.fixture(scope="session")
def distillation_records(tmp_path_factory):
    """A tiny SD teacher's runs of four training and two validation captions, two steps each."""
    from veltix.data.distill_dataset import DiffusionDistillationDataModule

    captions = caption_datamodule(train=CAPTIONS[:4], val=CAPTIONS[4:6], test=CAPTIONS[6:7])
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return DiffusionDistillationDataModule(
            tiny_text_sd_pipeline(1), captions, tmp_path_factory.mktemp("distillation") / "data", 3, dict(SD_RUN_KWARGS)
        )
    finally:
        torch.set_num_threads(threads)
