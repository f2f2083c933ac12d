"""Recording a tiny Stable Diffusion teacher into a distillation data set: layout, derived seeds,
resumption, and what is left after an error."""
import json
import logging
import os

import pytest
import torch
from fixtures.text_pipelines import SD_RUN_KWARGS, caption_datamodule

from veltix.data import distill_dataset as dd

SEED = 7


def record(pipe, folder, seed=SEED, kwargs=SD_RUN_KWARGS, captions=None):
    return dd.DiffusionDistillationDataModule(pipe, captions or caption_datamodule(), folder, seed, kwargs)


@pytest.fixture
def teacher(text_sd_pipe):
    """The tiny SD teacher, counting its UNet calls."""
    text_sd_pipe.unet_calls = 0

    def count(module, args):
        text_sd_pipe.unet_calls += 1

    text_sd_pipe.unet.register_forward_pre_hook(count)
    return text_sd_pipe


def derived_seeds(seed):
    generator = torch.Generator().manual_seed(seed)
    return [dd._get_random_seed(generator) for _ in range(6)]


def draws(seed, n):
    generator = torch.Generator().manual_seed(seed)
    return [dd._get_random_seed(generator) for _ in range(n)]


def samples(folder, subset):
    return {name: torch.load(folder / subset / name) for name in os.listdir(folder / subset)}


def assert_same_samples(a, b):
    assert a.keys() == b.keys()
    for name in a:
        assert list(a[name]) == ["caption", "inputs", "outputs", "seed"]
        assert a[name]["caption"] == b[name]["caption"] and a[name]["seed"] == b[name]["seed"]
        assert torch.equal(a[name]["inputs"], b[name]["inputs"])
        assert torch.equal(a[name]["outputs"], b[name]["outputs"])


def test_recording_layout_seeds_and_serving(teacher, tmp_path):
    teacher.set_progress_bar_config(leave=False)
    module = record(teacher, tmp_path)
    assert teacher.unet_calls == 8 * 2  # eight captions, two steps each
    assert sorted(os.listdir(tmp_path)) == ["parameters.json", "test", "train", "val"]
    assert (tmp_path / "parameters.json").read_text() == json.dumps({"pipeline_kwargs": SD_RUN_KWARGS, "seed": SEED})
    assert module.pipeline is None and module.collection_helper is None
    assert "forward" not in vars(teacher.unet) and teacher._progress_bar_config == {"leave": False}

    seeds = derived_seeds(SEED)
    generators = [module.dataloader_generators[s] for s in ("train", "val", "test")]
    generators += [module.seed_making_generators[s] for s in ("train", "val", "test")]
    assert [g.initial_seed() for g in generators] == seeds

    train = samples(tmp_path, "train")
    assert sorted(train) == ["0.pt", "1.pt", "2.pt", "3.pt"]
    assert [train[f"{i}.pt"]["seed"] for i in range(4)] == draws(seeds[3], 4)
    # The training captions come in the order that a loader given the first derived seed yields.
    loader = caption_datamodule().train_dataloader(generator=torch.Generator().manual_seed(seeds[0]))
    assert [train[f"{i}.pt"]["caption"] for i in range(4)] == [caption for batch in loader for caption in batch]
    assert train["0.pt"]["inputs"].shape == (2, 1, 4, 16, 16) == train["0.pt"]["outputs"].shape

    assert len(module.val_dataset) == 2 and module.test_dataset.filenames == ["0.pt", "1.pt"]
    captions, inputs, outputs, batch_seeds = next(iter(module.val_dataloader()))
    assert captions == [samples(tmp_path, "val")["0.pt"]["caption"]] and inputs.shape == (1, 2, 1, 4, 16, 16)


def test_equal_seeds_record_equal_samples_and_resume_only_what_is_missing(teacher, tmp_path):
    record(teacher, tmp_path / "a")
    record(teacher, tmp_path / "b")
    recorded = {subset: samples(tmp_path / "a", subset) for subset in ("train", "val", "test")}
    for subset in recorded:
        assert_same_samples(recorded[subset], samples(tmp_path / "b", subset))

    (tmp_path / "a" / "train" / "2.pt").unlink()
    teacher.unet_calls = 0
    resumed = record(teacher, tmp_path / "a", seed=None)  # the seed is read back
    assert teacher.unet_calls == 2 and resumed.seed == SEED
    assert_same_samples(samples(tmp_path / "a", "train"), recorded["train"])

    teacher.unet_calls = 0
    record(teacher, tmp_path / "a", seed=None)
    assert teacher.unet_calls == 0


def test_plain_caption_batches_and_text_to_image_batches_record_alike(teacher, tmp_path):
    record(teacher, tmp_path / "plain")
    record(teacher, tmp_path / "pairs", captions=caption_datamodule(image_size=8))
    for subset in ("train", "val", "test"):
        assert_same_samples(samples(tmp_path / "plain", subset), samples(tmp_path / "pairs", subset))


class Captions:
    """A caption module with fixed batches per subset; `fail` names a subset whose loader raises."""

    def __init__(self, train, val=(), test=(), fail=None):
        self.batches = {"train": train, "val": val, "test": test}
        self.fail = fail

    def _loader(self, subset, generator):
        if subset == self.fail:
            raise RuntimeError("loader broke")
        return list(self.batches[subset])

    def train_dataloader(self, generator):
        return self._loader("train", generator)

    def val_dataloader(self, generator):
        return self._loader("val", generator)

    def test_dataloader(self, generator):
        return self._loader("test", generator)


def test_names_continue_across_batches_and_empty_subsets(teacher, tmp_path):
    module = record(teacher, tmp_path, captions=Captions([["a cat", "a dog"], ("a bird", "the sky")]))
    assert module.train_dataset.filenames == ["0.pt", "1.pt", "2.pt", "3.pt"]
    assert [module.train_dataset[i][0] for i in range(4)] == ["a cat", "a dog", "a bird", "the sky"]
    assert module.val_dataset.filenames == [] and os.listdir(tmp_path / "val") == []


def test_a_failing_loader_restores_forward_and_progress_settings(teacher, tmp_path):
    teacher.set_progress_bar_config(disable=False, desc="teacher")
    with pytest.raises(RuntimeError, match="loader broke"):
        record(teacher, tmp_path, captions=Captions([["a cat", "a dog"]], fail="val"))
    assert "forward" not in vars(teacher.unet)
    assert teacher._progress_bar_config == {"disable": False, "desc": "teacher"}
    assert sorted(os.listdir(tmp_path / "train")) == ["0.pt", "1.pt"]

    teacher.unet_calls = 0
    record(teacher, tmp_path, seed=None, captions=Captions([["a cat", "a dog"]]))
    assert teacher.unet_calls == 0


def test_a_sample_cut_off_while_saving_is_recorded_again(teacher, tmp_path, monkeypatch):
    save = torch.save

    def cut_off(obj, path):
        if os.path.dirname(path) == str(tmp_path / "train") and "1.pt" in os.path.basename(path):  # its temporary
            with open(path, "wb") as handle:
                handle.write(b"PK\x03")
            raise OSError("disk full")
        save(obj, path)

    monkeypatch.setattr(torch, "save", cut_off)
    with pytest.raises(OSError, match="disk full"):
        record(teacher, tmp_path)
    assert not (tmp_path / "train" / "1.pt").exists()
    monkeypatch.setattr(torch, "save", save)
    module = record(teacher, tmp_path, seed=None)
    assert module.train_dataset[1][0] and module.train_dataset[1][1].shape == (2, 1, 4, 16, 16)


@pytest.mark.parametrize("captions", [Captions([]), Captions([], [["a cat"]])],
                         ids=["written", "compared-with-recorded-samples"])
def test_parameters_json_survives_values_json_cannot_hold(teacher, tmp_path, captions):
    """Without samples the writer meets the value; with samples, the comparison with their record does."""
    record(teacher, tmp_path, captions=captions)
    stored = (tmp_path / "parameters.json").read_text()
    with pytest.raises(TypeError, match="JSON serializable"):
        record(teacher, tmp_path, seed=None, captions=captions, kwargs=dict(SD_RUN_KWARGS, latents=torch.zeros(1)))
    assert (tmp_path / "parameters.json").read_text() == stored
    assert record(teacher, tmp_path, seed=None, captions=captions).seed == SEED


def test_samples_recorded_with_other_pipeline_kwargs_are_refused(teacher, tmp_path):
    captions = Captions([["a cat"]])
    record(teacher, tmp_path, captions=captions)
    stored = (tmp_path / "parameters.json").read_text()
    with pytest.raises(ValueError, match="was recorded with pipeline_kwargs"):
        record(teacher, tmp_path, captions=captions, kwargs=dict(SD_RUN_KWARGS, num_inference_steps=3))
    assert (tmp_path / "parameters.json").read_text() == stored and "forward" not in vars(teacher.unet)

    reordered = dict(reversed(list(SD_RUN_KWARGS.items())))
    record(teacher, tmp_path, captions=captions, kwargs=reordered, seed=SEED + 1)  # same kwargs, new seed
    assert json.loads((tmp_path / "parameters.json").read_text())["seed"] == SEED + 1
    # Equal values are the same arguments: 1 and 1.0 either way round.
    teacher.unet_calls = 0
    record(teacher, tmp_path, captions=captions, kwargs=dict(SD_RUN_KWARGS, guidance_scale=1))
    record(teacher, tmp_path, captions=captions, kwargs=dict(SD_RUN_KWARGS, height=32.0))
    assert teacher.unet_calls == 0


@pytest.mark.parametrize(
    "stored, seed, error",
    [
        ("{not json", SEED, None),
        (json.dumps({"seed": SEED}), SEED, None),
        (json.dumps({"seed": SEED}), None, None),
        ("{not json", None, json.JSONDecodeError),  # the seed must be read back from it
    ],
    ids=["corrupt-seed-given", "no-kwargs-seed-given", "no-kwargs-seed-read-back", "corrupt-seed-needed"],
)
def test_samples_without_a_readable_record_of_their_pipeline_kwargs(teacher, tmp_path, caplog, stored, seed, error):
    captions = Captions([["a cat"]])
    record(teacher, tmp_path, captions=captions)
    (tmp_path / "parameters.json").write_text(stored)
    teacher.unet_calls = 0
    if error:
        with pytest.raises(error):
            record(teacher, tmp_path, seed=seed, captions=captions)
        return
    with caplog.at_level(logging.WARNING, logger="velto"):
        module = record(teacher, tmp_path, seed=seed, captions=captions)
    (message,) = caplog.messages
    assert message.startswith(f"The distillation data in {tmp_path} is kept without checking that it was recorded "
                              "with the given pipeline_kwargs: parameters.json cannot be read: ")
    assert teacher.unet_calls == 0 and module.seed == SEED and len(module.train_dataset) == 1
    assert json.loads((tmp_path / "parameters.json").read_text()) == {"pipeline_kwargs": SD_RUN_KWARGS, "seed": SEED}


@pytest.mark.parametrize("stored, text", [(None, "None"), (1.5, "1.5"), ("7", "7"), (True, "True")])
def test_a_stored_seed_must_be_an_int(teacher, tmp_path, stored, text):
    (tmp_path / "parameters.json").write_text(json.dumps({"pipeline_kwargs": {}, "seed": stored}))
    with pytest.raises(ValueError) as caught:
        record(teacher, tmp_path, seed=None)
    assert str(caught.value) == f"Seed must be an integer, but got {text} from the parameters.json file."
    assert os.listdir(tmp_path) == ["parameters.json"]


def test_recording_runs_once(teacher, tmp_path):
    module = record(teacher, tmp_path, captions=Captions([["a cat"]]))
    with pytest.raises(ValueError, match=r"^prepare_distillation_dataset\(\) can only be called once\.$"):
        module.prepare_distillation_dataset()
    with pytest.raises(AssertionError, match=r"^prepare_one_sample\(\) can only be called once\.$"):
        module._prepare_one_sample("9.pt", "a cat", "train")


def test_random_seed_draws():
    assert dd._get_random_seed(torch.Generator().manual_seed(1)) == dd._get_random_seed(
        torch.Generator().manual_seed(1))
    torch.manual_seed(5)
    expected = int(torch.randint(0, 4294967295, (1,)).item())
    torch.manual_seed(5)
    assert dd._get_random_seed() == expected
    assert dd._get_random_seed() != expected  # the global generator advanced
