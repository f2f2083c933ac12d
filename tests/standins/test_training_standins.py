"""What the finetuners use of the host and of the recovery utilities: the configuration's data, batch size
and its lock, the recovery helpers, the pipeline helpers of diffusion training."""
from types import SimpleNamespace

import pytest
import torch

from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
from veltix.algorithms.recovery.finetuners.diffusers import utils as pipeline_utils
from veltix.algorithms.recovery.utils import filter_kwargs, get_dtype, get_trainable_parameters, split_defaults


def test_configuration_hands_its_batch_size_to_the_data(tmp_path):
    class Data:
        def train_dataloader(self, **kwargs):
            return ("train", kwargs)

        def val_dataloader(self, **kwargs):
            return ("val", kwargs)

    config = SmashConfig(cache_dir=tmp_path)
    view = SmashConfigPrefixWrapper(config, "rec_")
    with pytest.raises(ValueError, match="No data is attached"):
        view.train_dataloader()
    config.data, config.batch_size = Data(), 3
    assert view.train_dataloader(generator="g") == ("train", {"batch_size": 3, "generator": "g"})
    assert view.val_dataloader(batch_size=5) == ("val", {"batch_size": 5})
    assert not view.is_batch_size_locked()
    config.lock_batch_size()
    assert view.is_batch_size_locked() and view.tokenizer is None


def test_recovery_utilities():
    assert split_defaults({"a": "x", "b": 1, "c": 0.5, "d": "y"}) == ({"a": "x", "d": "y"}, {"b": 1, "c": 0.5})
    assert filter_kwargs(torch.optim.SGD, {"lr": 1, "eps": 2}) == ({"lr": 1}, {"eps": 2})
    assert filter_kwargs(lambda x, **rest: None, {"eps": 2}) == ({"eps": 2}, {})

    frozen, trained = torch.nn.Linear(1, 1).requires_grad_(False), torch.nn.Linear(2, 2).to(torch.float16)
    pipe = SimpleNamespace(components={"text_encoder": frozen, "unet": trained, "tokenizer": object()})
    assert get_trainable_parameters(pipe) == list(trained.parameters())
    assert get_dtype(trained) == torch.float16 and get_dtype(pipe) == torch.float32 and get_dtype(object()) == torch.float32


def test_pipeline_helpers(monkeypatch):
    unet, vae = torch.nn.Linear(1, 1), torch.nn.Linear(1, 1).to(torch.float64)
    pipe = SimpleNamespace(unet=unet, components={"unet": unet, "vae": vae})
    assert pipeline_utils.get_denoiser_attr(pipe) == (unet, "unet")
    assert pipeline_utils.get_denoiser_attr(SimpleNamespace(unet=None, transformer="x")) == (None, None)
    moved = []
    monkeypatch.setattr(torch.nn.Linear, "to", lambda self, device: moved.append(self))
    pipeline_utils.move_secondary_components(pipe, "cpu")
    assert moved == [vae]
    assert pipeline_utils.check_resolution_mismatch(pipe, iter(())) is None
