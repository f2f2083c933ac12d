"""Upscaling: the apply with the upscaling libraries faked (what it builds, fetches, checks and
removes), the helper's wrapper on a tiny DDPM pipeline, the output forms, and the library imports."""

import hashlib
import re
import sys
import types
from pathlib import Path

import numpy as np
import pytest
import torch
from PIL import Image

import veltix.algorithms.enhancers.upscale as upscale
from veltix.algorithms.enhancers.upscale import RealESRGANEnhancer, UpscaleHelper

WEIGHTS = b"x4plus weights"


class Upsampler:
    """Enlarges every pixel to a 4x4 block; counts its calls."""

    def __init__(self, **kwargs):
        self.kwargs, self.calls = kwargs, 0
        if kwargs:
            assert Path(kwargs["model_path"]).read_bytes() == WEIGHTS  # read while it is built

    def enhance(self, array):
        self.calls += 1
        return np.repeat(np.repeat(array, 4, axis=0), 4, axis=1), "mode"


@pytest.fixture
def libraries(monkeypatch):
    """Fake upscaling libraries; `libraries.log` records the network, the downloads and the upsamplers."""
    log = {"network": [], "download": [], "upsampler": []}

    def rrdbnet(**kwargs):
        log["network"].append(kwargs)
        return "network"

    def load_file_from_url(url, model_dir, progress):
        log["download"].append((url, model_dir, progress))
        path = Path(model_dir, url.rsplit("/", 1)[1])
        path.write_bytes(WEIGHTS)
        return str(path)

    def realesrganer(**kwargs):
        log["upsampler"].append(Upsampler(**kwargs))
        return log["upsampler"][-1]

    packages = {"RealESRGANer": realesrganer, "RRDBNet": rrdbnet, "load_file_from_url": load_file_from_url}
    monkeypatch.setattr(RealESRGANEnhancer, "import_algorithm_packages", lambda self: packages)
    monkeypatch.setattr(upscale, "WEIGHTS_URL", "http://127.0.0.1:9/weights/RealESRGAN_x4plus.pth")
    monkeypatch.setattr(upscale, "WEIGHTS_SHA256", hashlib.sha256(WEIGHTS).hexdigest().upper())
    return log


def view():
    from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper

    import veltix.algorithms.registry  # noqa: F401 - registers the algorithms

    config = SmashConfig()
    config["enhancer"] = "realesrgan_upscale"
    return SmashConfigPrefixWrapper(config, "realesrgan_upscale_")


def generate(pipe):
    return pipe.__call__(num_inference_steps=2, generator=torch.Generator().manual_seed(0)).images


@pytest.fixture
def ddpm():
    from fixtures.pipelines import tiny_ddpm_pipeline

    return tiny_ddpm_pipeline()


def test_apply_builds_the_upsampler_from_checked_weights_and_upscales(libraries, ddpm):
    original = generate(ddpm)
    config = view()
    assert RealESRGANEnhancer()._apply(ddpm, config) is ddpm

    assert libraries["network"] == [
        dict(num_in_ch=3, num_out_ch=3, num_feat=64, num_block=23, num_grow_ch=32, scale=4)
    ]
    ((url, folder, progress),) = libraries["download"]
    assert url == upscale.WEIGHTS_URL and progress is True
    assert folder.startswith(str(config["cache_dir"])) and not Path(folder).exists()  # removed again
    upsampler = libraries["upsampler"][0]
    assert {k: v for k, v in upsampler.kwargs.items() if k != "model_path"} == dict(
        scale=4, model="network", tile=0, tile_pad=10, pre_pad=0, half=True, gpu_id=0
    )
    assert ddpm.upscale_helper.upsampler is upsampler

    images = generate(ddpm)
    assert type(images) is list and [image.size for image in images] == [(32, 32)]
    assert np.array_equal(np.array(images[0]), np.repeat(np.repeat(np.array(original[0]), 4, 0), 4, 1))

    # Applied again: refused before anything is fetched or wrapped (a second helper would upscale twice).
    with pytest.raises(ValueError, match="already carries a veltix upscaler .*unsmash"):
        RealESRGANEnhancer()._apply(ddpm, config)
    assert len(libraries["download"]) == 1 and generate(ddpm)[0].size == (32, 32)


def test_weights_that_do_not_match_are_refused(libraries, monkeypatch, ddpm):
    monkeypatch.setattr(upscale, "WEIGHTS_SHA256", "0" * 64)
    with pytest.raises(ValueError, match="do not have the expected SHA-256 0{64} .*they were not loaded"):
        RealESRGANEnhancer()._apply(ddpm, view())
    assert libraries["upsampler"] == [] and not hasattr(ddpm, "upscale_helper") and "__call__" not in vars(ddpm)
    assert not Path(libraries["download"][0][1]).exists()


def test_enable_never_nests_and_disable_restores(ddpm):
    helper = UpscaleHelper(ddpm, Upsampler())
    helper.enable()
    helper.enable()
    assert generate(ddpm)[0].size == (32, 32) and helper.upsampler.calls == 1
    helper.disable()
    assert "__call__" not in vars(ddpm) and generate(ddpm)[0].size == (8, 8)
    helper.enable()
    assert generate(ddpm)[0].size == (32, 32)


class Output:
    def __init__(self, images):
        self.images = images


class Pipe:
    def __init__(self, images):
        self.images, self.calls = images, 0

    def __call__(self):
        self.calls += 1
        return Output(self.images)


def image(value):
    return Image.fromarray(np.full((2, 2, 3), value, dtype=np.uint8))


@pytest.mark.parametrize(
    "images, sizes",
    [
        ([], []),  # a new empty list, the upsampler not called
        ((image(1), image(2)), [(8, 8), (8, 8)]),  # a tuple comes back as a list, in order
        (np.zeros((1, 2, 2, 3), dtype=np.uint8), TypeError),  # array output
        (torch.zeros(1, 3, 2, 2), TypeError),  # tensor output
    ],
)
def test_output_forms(images, sizes):
    pipe = Pipe(images)
    helper = UpscaleHelper(pipe, Upsampler())
    helper.enable()
    if sizes is TypeError:
        with pytest.raises(TypeError):
            pipe.__call__()
        assert pipe.calls == 1 and pipe.images is images
        return
    out = pipe.__call__()
    assert type(out.images) is list and out.images is not images
    assert [i.size for i in out.images] == sizes and helper.upsampler.calls == len(sizes)
    if sizes:
        assert [np.array(i)[0, 0, 0] for i in out.images] == [1, 2]


@pytest.mark.parametrize(
    "args, kwargs, asked",
    [
        ((), {"output_type": "np"}, "output_type='np'"),
        ((), {"output_type": "pt"}, "output_type='pt'"),
        ((), {"output_type": "latent"}, "output_type='latent'"),
        ((1, None, 2, "np"), {}, "output_type='np'"),  # by position
        ((), {"return_dict": False}, "return_dict=False"),
    ],
)
def test_calls_for_other_outputs_are_refused_before_the_run(ddpm, args, kwargs, asked):
    UpscaleHelper(ddpm, Upsampler()).enable()
    runs = []
    ddpm.unet.register_forward_hook(lambda *_: runs.append(1))
    with pytest.raises(TypeError, match=r"upscales the PIL images .*" + re.escape(asked)):
        ddpm.__call__(*args, **({"num_inference_steps": 2} if not args else {}), **kwargs)
    assert runs == []
    images = ddpm.__call__(num_inference_steps=2, output_type="pil", return_dict=True).images
    assert images[0].size == (32, 32)


def test_a_pipeline_whose_default_output_is_not_pil_is_refused_before_it_runs():
    class ArrayPipe(Pipe):
        def __call__(self, output_type="np"):
            return super().__call__()

    pipe = ArrayPipe([image(1)])
    UpscaleHelper(pipe, Upsampler()).enable()
    with pytest.raises(TypeError, match="output_type='np'"):
        pipe.__call__()
    assert pipe.calls == 0


def test_a_missing_library_names_the_extra(monkeypatch):
    def import_module(name):
        raise ModuleNotFoundError("No module named 'torchvision'", name="torchvision")

    monkeypatch.setattr(upscale, "import_module", import_module)
    with pytest.raises(ModuleNotFoundError, match=r"not published on a package index.*No module named 'torchvision'") as err:
        RealESRGANEnhancer().import_algorithm_packages()
    assert isinstance(err.value.__cause__, ModuleNotFoundError)
    # The command it gives installs the extra's pins, which cannot be had as 'veltix[upscale]'.
    import tomllib

    pins = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text())["project"][
        "optional-dependencies"]["upscale"]
    assert f"python -m pip install --no-build-isolation {' '.join(pins)}." in str(err.value)
    assert "veltix[upscale]" not in str(err.value)


def test_model_check(ddpm, toy_pipe):
    from fixtures.pipelines import tiny_wan_pipeline

    check = RealESRGANEnhancer().model_check_fn
    assert check(ddpm) is True
    assert check(tiny_wan_pipeline()) is False and check(toy_pipe) is False


SHIM = "torchvision.transforms.functional_tensor"


def test_import_registers_a_fresh_shim_before_the_libraries(monkeypatch):
    monkeypatch.delitem(sys.modules, SHIM, raising=False)
    gray = object()
    modules = {
        "torchvision.transforms.functional": types.SimpleNamespace(rgb_to_grayscale=gray),
        "basicsr.archs.rrdbnet_arch": types.SimpleNamespace(RRDBNet="RRDBNet"),
        "basicsr.utils.download_util": types.SimpleNamespace(load_file_from_url="load"),
        "realesrgan": types.SimpleNamespace(RealESRGANer="RealESRGANer"),
    }
    imported = []

    def import_module(name):
        imported.append((name, sys.modules.get(SHIM)))
        if name == "realesrgan" and imported[-1][1] is None:
            raise AssertionError("the libraries are imported after the shim is registered")
        if name not in modules:
            raise ModuleNotFoundError(f"No module named {name!r}")
        return modules[name]

    monkeypatch.setattr(upscale, "import_module", import_module)
    first = RealESRGANEnhancer().import_algorithm_packages()
    shim = sys.modules[SHIM]
    assert first == {"RealESRGANer": "RealESRGANer", "RRDBNet": "RRDBNet", "load_file_from_url": "load"}
    assert list(first) == ["RealESRGANer", "RRDBNet", "load_file_from_url"]
    assert shim.rgb_to_grayscale is gray and {n for n in vars(shim) if not n.startswith("__")} == {"rgb_to_grayscale"}
    assert [name for name, _ in imported][1:] == ["basicsr.archs.rrdbnet_arch", "basicsr.utils.download_util", "realesrgan"]

    sys.modules[SHIM] = "something else"
    assert RealESRGANEnhancer().import_algorithm_packages() == first
    assert isinstance(sys.modules[SHIM], types.ModuleType) and sys.modules[SHIM] is not shim

    del modules["realesrgan"]
    with pytest.raises(ImportError, match="realesrgan"):
        RealESRGANEnhancer().import_algorithm_packages()
    assert isinstance(sys.modules[SHIM], types.ModuleType)  # the shim stays


def sd_images(pipe, entry):
    from fixtures.pipelines import sd_call_kwargs

    with torch.no_grad():
        return entry(**{**sd_call_kwargs(2), "output_type": "pil"}).images


def ddpm_images(pipe, entry):
    return entry(num_inference_steps=2, generator=torch.Generator().manual_seed(0)).images


@pytest.mark.parametrize(
    "build, run, watched",
    [
        ("tiny_ddpm_pipeline", ddpm_images, {"model": {"numpy_to_pil"}}),  # no image processor
        ("tiny_sd_pipeline", sd_images, {"model": {"numpy_to_pil", "run_safety_checker"},
                                         "image_processor": {"postprocess"}}),
    ],
)
def test_a_call_made_as_pipe_is_upscaled_like_the_call_entry(libraries, build, run, watched):
    import fixtures.pipelines

    from veltix.smash import unsmash

    pipe = getattr(fixtures.pipelines, build)()
    plain = run(pipe, pipe)
    RealESRGANEnhancer()._apply(pipe, view())
    owners = {"model": pipe, "image_processor": getattr(pipe, "image_processor", None)}
    for owner, names in watched.items():
        assert names <= set(vars(owners[owner]))
    through_entry, through_class = run(pipe, pipe.__call__), run(pipe, pipe)
    upsampler = libraries["upsampler"][0]
    assert upsampler.calls == 2 * len(plain)  # each image once per call
    for images in (through_entry, through_class):
        assert [i.size for i in images] == [(4 * w, 4 * h) for w, h in (i.size for i in plain)]
        assert all(np.array_equal(np.array(a), np.array(b)) for a, b in zip(images, through_entry))

    unsmash(pipe)
    for owner, names in watched.items():
        assert not names & set(vars(owners[owner]))
    assert [i.size for i in run(pipe, pipe)] == [i.size for i in plain]


def test_through_pipe_other_outputs_pass_and_the_safety_checker_input_is_not_upscaled(libraries):
    from diffusers import StableDiffusionPipeline

    from fixtures.pipelines import sd_call_kwargs, tiny_sd_pipeline

    checked = []

    class Checked(StableDiffusionPipeline):
        def run_safety_checker(self, image, device, dtype):  # as the real one makes its input
            checked.append(self.image_processor.postprocess(image, output_type="pil")[0].size)
            return image, None

    pipe = Checked(**tiny_sd_pipeline().components)
    pipe.set_progress_bar_config(disable=True)
    RealESRGANEnhancer()._apply(pipe, view())
    with torch.no_grad():
        arrays = pipe(**{**sd_call_kwargs(2), "output_type": "np"}).images
        assert arrays.shape[1:3] == (32, 32) and libraries["upsampler"][0].calls == 0
        images = pipe(**{**sd_call_kwargs(2), "output_type": "pil"}).images
    assert checked == [(32, 32), (32, 32)] and [i.size for i in images] == [(128, 128)]
