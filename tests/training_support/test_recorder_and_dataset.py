"""The denoiser call recorder and the on-disk distillation data set."""
import gc
import weakref
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader
from diffusers.models.unets.unet_2d_condition import UNet2DConditionOutput
from fixtures.pipelines import flux_call_kwargs, sd_call_kwargs, tiny_flux_pipeline, tiny_sd_pipeline

from veltix.data import distill_dataset as dd


class Denoiser(torch.nn.Module):
    """A UNet-shaped denoiser that keeps every output its own forward produced."""

    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.tensor(2.0))
        self.produced = []

    def forward(self, sample, timestep, return_dict=True):
        """Doubles the sample."""
        out = sample * self.scale
        result = UNet2DConditionOutput(sample=out) if return_dict else (out,)
        self.produced.append(result)
        return result


def recorder_on(denoiser):
    return dd.InternalStateCollectionHelper(SimpleNamespace(unet=denoiser))


def test_records_each_call_once_and_returns_the_output_as_is():
    denoiser = Denoiser()
    own_forward = denoiser.forward
    recorder = recorder_on(denoiser)
    recorder.enable()
    recorder.enable()
    assert denoiser.forward.__name__ == "forward" and denoiser.forward.__doc__ == "Doubles the sample."
    assert denoiser.forward.__wrapped__ == own_forward

    latents = [torch.full((1, 2), float(i)) for i in range(3)]
    recorder.new_sample()
    results = [
        denoiser(latents[0], 1),  # return_dict not passed: element 0
        denoiser(latents[1], 1, return_dict=True),  # the item "sample"
        denoiser(sample=latents[2], timestep=1, return_dict=False),  # keyword latent, element 0
    ]
    assert [a is b for a, b in zip(results, denoiser.produced)] == [True] * 3
    assert [x is y for x, y in zip(recorder.inputs, latents)] == [True] * 3
    assert [o is r[0] for o, r in zip(recorder.outputs, results)] == [True] * 3
    inputs, outputs = recorder.get_sample()
    assert inputs.shape == outputs.shape == (3, 1, 2) and torch.equal(outputs, 2 * inputs)

    held = recorder.inputs
    recorder.new_sample()
    assert len(held) == 3 and recorder.inputs == [] and recorder.outputs == []
    with pytest.raises(RuntimeError):  # nothing recorded to stack
        recorder.get_sample()

    recorder.disable()
    assert "forward" not in vars(denoiser) and denoiser.forward == own_forward
    denoiser(latents[0], 1)
    assert recorder.inputs == []


@pytest.mark.parametrize("pipeline", ["sd", "flux"])
def test_records_a_pipeline_run_call_by_call(pipeline):
    """Stable Diffusion passes the latent to its UNet by position, FLUX to its transformer by keyword."""
    if pipeline == "sd":
        pipe, kwargs, denoiser, latent_of = tiny_sd_pipeline(), sd_call_kwargs(3, guidance_scale=1.0), "unet", 0
    else:
        pipe, kwargs, denoiser, latent_of = tiny_flux_pipeline(), flux_call_kwargs(3), "transformer", "hidden_states"
    denoiser = getattr(pipe, denoiser)
    seen, produced = [], []
    denoiser.register_forward_pre_hook(
        lambda m, args, kw: seen.append(kw[latent_of] if isinstance(latent_of, str) else args[latent_of]),
        with_kwargs=True)
    denoiser.register_forward_hook(lambda m, args, output: produced.append(output[0]))
    recorder = dd.InternalStateCollectionHelper(pipe)
    recorder.enable()
    recorder.new_sample()
    pipe.__call__(**kwargs)
    recorder.disable()
    assert len(seen) == 3 and [a is b for a, b in zip(recorder.inputs, seen)] == [True] * 3
    assert [a is b for a, b in zip(recorder.outputs, produced)] == [True] * 3
    inputs, outputs = recorder.get_sample()
    assert inputs.shape[0] == outputs.shape[0] == 3 and "forward" not in vars(denoiser)


def test_a_replaced_extractor_is_called_with_the_calls_arguments():
    denoiser = Denoiser()
    recorder = recorder_on(denoiser)
    calls = []
    recorder.latent_extractor_fn = lambda args, kwargs: calls.append((args, kwargs)) or args[0]
    recorder.enable()
    x = torch.ones(1)
    denoiser(x, 5, return_dict=False)
    assert calls == [((x, 5), {"return_dict": False})] and recorder.inputs == [x]


def test_a_failing_extraction_records_nothing_and_skips_the_denoiser():
    denoiser = Denoiser()
    recorder = recorder_on(denoiser)
    recorder.enable()
    with pytest.raises(ValueError, match="Expected a tensor"):
        denoiser(None, 1)
    assert recorder.inputs == recorder.outputs == denoiser.produced == []


def test_no_denoiser(monkeypatch):
    monkeypatch.setattr(dd, "get_latent_extractor_fn", lambda pipe: pytest.fail("extractor built"))
    with pytest.raises(ValueError, match=r"^Could not find a denoiser in the pipeline\.$"):
        dd.InternalStateCollectionHelper(SimpleNamespace(unet=None, transformer=None))


def test_a_disabled_recorder_leaves_nothing_that_keeps_the_denoiser_alive():
    denoiser = Denoiser()
    recorder = recorder_on(denoiser)
    recorder.enable()
    denoiser(torch.zeros(1), 1)
    recorder.disable()
    ref = weakref.ref(denoiser)
    gc.disable()
    try:
        del denoiser, recorder
        assert ref() is None
    finally:
        gc.enable()


def save_samples(folder, seeds):
    for i, seed in enumerate(seeds):
        torch.save({"caption": f"caption {i}", "inputs": torch.full((2, 3), float(i)),
                    "outputs": torch.full((2, 3), -float(i)), "seed": seed}, folder / f"{i}.pt")


def test_dataset_items_follow_the_given_names(tmp_path):
    seeds = list(range(11))
    seeds[0], seeds[10] = 0, 4294967294
    save_samples(tmp_path, seeds)
    names = [f"{i}.pt" for i in range(11)]
    dataset = dd.DiffusionDistillationDataset(tmp_path, names)
    assert dataset.filenames is names and len(dataset) == 11
    caption, inputs, outputs, seed = dataset[10]
    assert (caption, seed) == ("caption 10", 4294967294) and torch.equal(inputs, torch.full((2, 3), 10.0))
    assert dataset[-1][0] == "caption 10" and dataset[0][3] == 0
    with pytest.raises(IndexError):
        dataset[11]
    listed = dd.DiffusionDistillationDataset(str(tmp_path))
    assert sorted(listed.filenames) == sorted(names)

    captions, inputs, outputs, seeds = dd.DiffusionDistillationDataset.collate_fn([dataset[3]])
    assert captions == ["caption 3"] and seeds == [3]
    assert inputs.shape == outputs.shape == (1, 2, 3)
    assert len(dd.DiffusionDistillationDataset(tmp_path, [])) == 0


def test_items_take_any_integer_index_as_a_list_does(tmp_path):
    save_samples(tmp_path, [5, 6, 7])
    dataset = dd.DiffusionDistillationDataset(tmp_path, ["0.pt", "1.pt", "2.pt"])
    assert [dataset[index][3] for index in (np.int64(1), np.uint8(1), torch.tensor(1), -2)] == [6] * 4
    # A sampler given as a NumPy array hands the data set NumPy ints.
    loader = DataLoader(dataset, sampler=np.array([2, 0]), collate_fn=dataset.collate_fn)
    assert [seeds for *_, seeds in loader] == [[7], [5]]
    for index, error in [(True, "argument 'idx' must be int, not bool"), (1.0, "argument 'idx' must be int, not float"),
                         ("1", "argument 'idx' must be int, not str")]:
        with pytest.raises(TypeError, match=error):
            dataset[index]
    with pytest.raises(IndexError):
        dataset[np.int64(3)]


def test_dataset_reads_plain_data_only(tmp_path):
    torch.save({"caption": "c", "inputs": torch.zeros(1), "outputs": torch.zeros(1), "seed": 1,
                "extra": SimpleNamespace()}, tmp_path / "0.pt")
    with pytest.raises(Exception, match="[Ww]eights only load failed"):
        dd.DiffusionDistillationDataset(tmp_path, ["0.pt"])[0]
