"""PERPRecoverer: constructor and adapter lists, lazy imports and the finetuner choice, the declared
space, model checks, the seed stream, and `_apply`'s steps, logs and unwrapping, driven through a
subclass whose packages are recording adapters and a recording finetuner."""

import logging
import subprocess
import sys
import types

import pytest
import torch
from ConfigSpace import Constant

from fixtures.causal_lm import tiny_llama
from recovery.doubles import (
    REAL_ADAPTERS, LoraWrapper, View, attached, declared_defaults, draws, recording_adapter, recording_finetuner,
    recording_packages, sgd_steps, stub_finetuner_modules, with_packages,
)
from velto.config.smash_config import SmashConfigPrefixWrapper
from veltix.algorithms.recovery import VeltoRecoverer, adapter_recovery
from veltix.algorithms.recovery.adapter_recovery import (
    PERPRecoverer, TextToImagePERPRecoverer, TextToTextPERPRecoverer,
)

SEED = 1234
T2I, T2T = "text_to_image", "text_to_text"


class Denoiser(torch.nn.Module):
    """Parameters named after the adapters, so that each recording adapter finds its own; `to`
    records where it was sent (a CUDA device too, on a CPU-only machine)."""

    def __init__(self):
        super().__init__()
        self.norm = torch.nn.Linear(2, 2, bias=False)
        self.bias = torch.nn.Parameter(torch.zeros(3))
        self.head = torch.nn.Linear(2, 2, bias=False)
        self.other = torch.nn.Linear(2, 2)
        self.moved_to = []

    def to(self, *args, **kwargs):
        self.moved_to.append(kwargs)
        return self


class Pipe:
    """A pipeline holding its denoiser under `unet` and a text encoder."""

    def __init__(self, with_denoiser=True):
        if with_denoiser:
            self.unet = Denoiser()
        self.text_encoder = torch.nn.Linear(2, 2)

    @property
    def components(self):
        return {k: v for k, v in vars(self).items() if isinstance(v, torch.nn.Module)}


def recoverer(base, calls, *args, finetuner=None, **results):
    cls = with_packages(base, recording_packages(calls, finetuner, **results))
    return cls(*args)


def view(device="cpu", **values):
    return View({"seed": SEED, **values}, device=device, **attached())


@pytest.fixture
def velto_log(caplog):
    caplog.set_level(logging.INFO, logger="velto")
    return caplog


def seeds_of(calls, hook):
    return [(who, args[2]) for who, what, args in calls if what == hook]


# ----------------------------------------------------------------------------------------------
# Constructor


@pytest.mark.parametrize(
    "task, in_place, lora, adapters",
    [
        (T2I, True, True, ["NormAdapter", "BiasAdapter", "LoraAdapter"]),
        (T2I, True, False, ["NormAdapter", "BiasAdapter"]),
        (T2I, False, True, ["LoraAdapter"]),
        (T2T, 1, "yes", ["NormAdapter", "BiasAdapter", "HeadAdapter", "LoraAdapter"]),
        (T2T, True, None, ["NormAdapter", "BiasAdapter", "HeadAdapter"]),
        (T2T, [], True, ["LoraAdapter"]),
    ],
)
def test_the_adapter_list_follows_task_and_flags(task, in_place, lora, adapters):
    r = PERPRecoverer(task, lora, in_place, 0)
    assert isinstance(r, VeltoRecoverer)
    assert vars(r) == {
        "task_name": task, "tokenizer_required": task == T2T, "use_lora": lora, "use_in_place": in_place,
        "is_distillation": 0, "adapters": adapters, "seed_generator": None,
    }


def test_constructor_errors():
    for falsy in (False, 0, None, []):
        with pytest.raises(
            ValueError, match="^Arguments use_lora and use_in_place cannot both be False, please use one of the two.$"
        ):
            PERPRecoverer(T2I, falsy, False, False)
    r = PERPRecoverer.__new__(PERPRecoverer)
    with pytest.raises(TypeError, match="task_name"):
        r.__init__(b"text_to_image", True, True, False)
    assert vars(r) == {}
    assert PERPRecoverer("audio", False, True, False).adapters == ["NormAdapter", "BiasAdapter"]


# ----------------------------------------------------------------------------------------------
# Lazy imports and the declared space


@pytest.mark.parametrize(
    "task, distillation, finetuner",
    [(T2I, True, "DenoiserDistiller"), (T2I, False, "DenoiserFinetuner"), (T2T, False, "CausalLmFinetuner")],
)
def test_packages_are_imported_at_call_time(monkeypatch, task, distillation, finetuner):
    classes = stub_finetuner_modules(monkeypatch)
    imported = []
    real_import = adapter_recovery.importlib.import_module

    def recording_import(name):
        imported.append(name.rsplit(".", 1)[1])
        return real_import(name)

    monkeypatch.setattr(adapter_recovery, "importlib", types.SimpleNamespace(import_module=recording_import))
    packages = PERPRecoverer(task, True, False, distillation).import_algorithm_packages()
    assert list(packages) == ["BiasAdapter", "HeadAdapter", "LoraAdapter", "NormAdapter", "Finetuner"]
    assert {k: packages[k] for k in REAL_ADAPTERS} == REAL_ADAPTERS
    assert packages["Finetuner"] is classes[finetuner]
    module = {"DenoiserDistiller": "denoiser_distiller", "DenoiserFinetuner": "denoiser_finetuner",
              "CausalLmFinetuner": "causal_lm_finetuner"}[finetuner]
    assert imported == ["bias", "head", "low_rank_adapter", "norm", module]


def test_loading_the_module_imports_no_adapter_finetuner_or_training_library():
    code = (
        "import sys, veltix.algorithms.recovery.adapter_recovery, veltix.algorithms.recovery.distill_perp\n"
        "print(sorted(m for m in ('peft', 'trl', 'pytorch_lightning', 'diffusers',"
        " 'veltix.algorithms.recovery.adapters.low_rank_adapter', 'veltix.algorithms.recovery.adapters.bias')"
        " if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


def test_unsupported_tasks_fail_in_every_operation_that_imports():
    text_distillation = PERPRecoverer(T2T, True, True, True)
    for call in (text_distillation.import_algorithm_packages, text_distillation.get_hyperparameters,
                 lambda: text_distillation._pre_smash_hook(tiny_llama(), view())):
        with pytest.raises(NotImplementedError, match="^Distillation for text-to-text models is not implemented yet.$"):
            call()
    audio = PERPRecoverer("audio", True, True, False)
    for call in (audio.import_algorithm_packages, audio.get_hyperparameters, lambda: audio.model_check_fn(None)):
        with pytest.raises(ValueError, match="^Task name audio is not supported for PERP recovery.$"):
            call()


def test_apply_with_an_unsupported_task_fails_before_any_change():
    model = torch.nn.Linear(2, 2).eval()
    r = PERPRecoverer("audio", True, True, False)
    with pytest.raises(ValueError, match="Task name audio"):
        r._apply(model, view(device="cuda"))
    assert not model.training and model.weight.requires_grad and r.seed_generator is None


def test_the_space_prefixes_adapter_names_and_ends_with_a_fresh_seed():
    calls = []
    packages = recording_packages(calls, recording_finetuner(calls, hyperparameters=[("num_epochs", 1)]))
    lora = packages["LoraAdapter"] = recording_adapter("lora", calls, hyperparameters=[("r", 4), ("variant", "v")])
    r = with_packages(TextToImagePERPRecoverer, packages)()
    space = r.get_hyperparameters()
    assert [hp.name for hp in space] == ["lora_r", "lora_variant", "num_epochs", "seed"]
    assert space[:2] == lora.returned  # renamed in place
    assert [c[2] for c in calls] == [(T2I,)] * 3
    assert isinstance(space[-1], Constant) and space[-1].meta == {"desc": "Random seed used for reproducibility."}

    torch.manual_seed(5)
    first = r.get_hyperparameters()[-1].value
    assert first != r.get_hyperparameters()[-1].value
    torch.manual_seed(5)
    assert first == int(torch.randint(0, 4294967295, (1,)).item())
    assert type(first) is int and 0 <= first < 4294967295


def test_model_checks_per_task(monkeypatch):
    seen = []
    for name, result in [("is_sd_pipeline", False), ("is_sdxl_pipeline", 0), ("is_sana_pipeline", None),
                         ("is_flux_pipeline", "flux"), ("is_causal_lm", "lm")]:
        monkeypatch.setattr(adapter_recovery, name, lambda model, n=name, r=result: seen.append(n) or r)
    assert PERPRecoverer(T2I, True, True, False).model_check_fn("pipe") == "flux"
    assert seen == ["is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline"]
    assert PERPRecoverer(T2T, True, True, False).model_check_fn("lm") == "lm"
    monkeypatch.undo()

    from fixtures.pipelines import tiny_sd_pipeline

    image, text = PERPRecoverer(T2I, True, True, False), PERPRecoverer(T2T, True, True, False)
    pipe, llama = tiny_sd_pipeline(), tiny_llama()
    assert (image.model_check_fn(pipe), image.model_check_fn(llama)) == (True, False)
    assert (text.model_check_fn(pipe), text.model_check_fn(llama)) == (False, True)


# ----------------------------------------------------------------------------------------------
# Seeds


@pytest.mark.parametrize("base, task", [(TextToTextPERPRecoverer, T2T), (TextToImagePERPRecoverer, T2I)])
def test_one_seed_stream_per_instance_in_a_fixed_order(base, task):
    calls = []
    r = recoverer(base, calls)
    prefixes = ["norm", "bias", "head", "lora"] if task == T2T else ["norm", "bias", "lora"]
    n = len(prefixes)
    expected = draws(SEED, 3 * n + 2)
    model = (lambda: tiny_llama()) if task == T2T else (lambda: Pipe())

    r._pre_smash_hook(model(), view())
    assert seeds_of(calls, "pre_smash_hook") == list(zip(prefixes, expected[:n]))
    r._apply(model(), view())
    assert seeds_of(calls, "finetune") == [("finetuner", expected[n])]
    assert seeds_of(calls, "activate") == list(zip(prefixes, expected[n + 1 : 2 * n + 1]))
    calls.clear()
    r._apply(model(), view(seed=999))  # seeded once: a later "seed" is not read again
    assert seeds_of(calls, "finetune") == [("finetuner", expected[2 * n + 1])]
    assert seeds_of(calls, "activate") == list(zip(prefixes, expected[2 * n + 2 :]))

    calls.clear()
    recoverer(base, calls)._apply(model(), view())
    assert [s for _, s in seeds_of(calls, "finetune") + seeds_of(calls, "activate")] == expected[: n + 1]


def test_adapters_get_prefixed_views_and_the_finetuner_the_recoverers_own(tmp_path):
    calls = []
    r = recoverer(TextToTextPERPRecoverer, calls)
    smash_config = View({"seed": SEED, "lora_r": 8, "norm_x": 1}, cache_dir=tmp_path, **attached())
    model = tiny_llama()
    r._pre_smash_hook(model, smash_config)
    out = r._apply(model, smash_config)
    hooks = [(who, args) for who, what, args in calls if what in ("pre_smash_hook", "activate")]
    for who, (_, adapter_view, _) in hooks:
        assert isinstance(adapter_view, SmashConfigPrefixWrapper) and adapter_view._prefix == f"{who}_"
        assert adapter_view._base_config is smash_config
    assert hooks[3][1][1]["r"] == 8 and hooks[0][1][1]["x"] == 1 and hooks[0][1][1].cache_dir == tmp_path
    (_, _, (trained, finetuner_view, seed, name)), = [c for c in calls if c[0] == "finetuner"]
    assert finetuner_view is smash_config and name == "text_to_text_perp" and type(seed) is int
    assert isinstance(trained, LoraWrapper) and out is model  # the wrapper is taken off again


# ----------------------------------------------------------------------------------------------
# _apply


def test_a_pipeline_without_denoiser_is_left_alone(velto_log):
    calls = []
    r = recoverer(TextToImagePERPRecoverer, calls)
    pipe = Pipe(with_denoiser=False)
    assert r._pre_smash_hook(pipe, view()) is None
    assert r._apply(pipe, view()) is pipe
    assert calls == [] and r.seed_generator is None
    assert pipe.text_encoder.weight.requires_grad
    assert [(rec.levelname, rec.message) for rec in velto_log.records] == [
        ("ERROR", "Could not infer the denoiser attribute in the pipeline, skipping recovery.")
    ] * 2


def test_text_to_image_apply_trains_the_wrapper_in_the_pipeline_and_unwraps_it():
    calls, during = [], {}

    def train(pipe, seed):
        during["unet"] = pipe.unet
        during["trainable"] = sorted(n for n, p in pipe.unet.named_parameters() if p.requires_grad)
        during["encoder"] = pipe.text_encoder.weight.requires_grad
        during["mode"] = pipe.unet.training

    r = recoverer(TextToImagePERPRecoverer, calls, finetuner=recording_finetuner(calls, train))
    pipe = Pipe()
    denoiser = pipe.unet
    assert r._apply(pipe, view(device=torch.device("cuda"))) is pipe
    assert isinstance(during["unet"], LoraWrapper) and during["unet"].base_model.model is denoiser
    assert during["trainable"] == [
        "base_model.model.bias", "base_model.model.norm.weight", "base_model.model.other.bias",
        "lora_layer.bias", "lora_layer.weight",
    ]
    assert during["encoder"] is False and during["mode"] is True
    assert pipe.unet is denoiser and not denoiser.training
    assert not any(p.requires_grad for p in denoiser.parameters())
    assert during["unet"].moved_to == [{"device": torch.device("cuda")}]


def test_without_lora_the_finetuners_result_is_returned_as_given():
    calls = []
    result = object()
    r = recoverer(TextToTextPERPRecoverer, calls, False, True,
                  finetuner=recording_finetuner(calls, result=lambda model: result))
    assert r._apply(tiny_llama(), view()) is result


@pytest.mark.parametrize("device, warned", [("cpu", True), (torch.device("cpu"), True), ("cuda", False),
                                            (torch.device("cuda", 0), False)])
def test_a_cpu_device_gives_one_warning(velto_log, device, warned):
    r = recoverer(TextToImagePERPRecoverer, [], False, True)
    pipe = Pipe()
    r._apply(pipe, view(device=device))
    warning = "Model is on CPU, this is not recommended for recovery as it may take a long time."
    assert [rec.message for rec in velto_log.records if rec.levelname == "WARNING"] == ([warning] if warned else [])
    assert pipe.unet.moved_to == [{"device": device}]


class Elements(torch.nn.Module):
    """345 elements under a name that only the recording LoRA adapter activates."""

    def __init__(self):
        super().__init__()
        self.lora_params = torch.nn.Parameter(torch.zeros(345))


def counted(activated, skipped):
    return lambda model: (model, activated, skipped)


CPU = ("WARNING", "Model is on CPU, this is not recommended for recovery as it may take a long time.")


@pytest.mark.parametrize(
    "results, messages",
    [
        ({p: counted(1000, 0) for p in ("norm", "bias", "lora")},
         [CPU, ("INFO", "Recovering with PERP: norm + bias + lora, totaling 3.45e+02 parameters.")]),
        ({"norm": counted(0, 0), "bias": counted(1000, 20), "lora": counted(1000, 0)},
         [CPU, ("INFO", "No trainable norm parameters found: skipping adapter."),
          ("WARNING", "Skipped 2.00e+01 bias parameters that were not trainable due to quantization."),
          ("INFO", "Recovering with PERP: lora, totaling 3.45e+02 parameters.")]),
        ({"norm": counted(0, 0), "bias": counted(0, 1_500_000), "lora": counted(0, 0)},
         [CPU, ("INFO", "No trainable norm parameters found: skipping adapter."),
          ("WARNING", "Skipped 1.50e+06 bias parameters that were not trainable due to quantization."),
          ("INFO", "No trainable lora parameters found: skipping adapter."),
          ("INFO", "Recovering with PERP: , totaling 3.45e+02 parameters.")]),
    ],
)
def test_adapter_results_and_the_summary_are_logged(velto_log, results, messages):
    calls = []
    r = recoverer(TextToTextPERPRecoverer, calls, **results)
    r.adapters = ["NormAdapter", "BiasAdapter", "LoraAdapter"]
    model = Elements()
    assert r._apply(model, view()) is model
    assert [(rec.levelname, rec.message) for rec in velto_log.records] == messages
    assert [c[0] for c in calls if c[1] == "finetune"] == ["finetuner"]


def test_nothing_trainable_skips_the_finetuner(velto_log):
    calls = []
    r = recoverer(TextToTextPERPRecoverer, calls, False, True)
    model = torch.nn.Linear(2, 2, bias=False).eval()
    assert r._apply(model, view()) is model
    assert [c[1] for c in calls] == ["activate"] * 3 and model.training
    assert [(rec.levelname, rec.message) for rec in velto_log.records][-1] == (
        "ERROR", "No trainable parameters were activated, skipping recovery."
    )


def test_a_fresh_instance_with_the_same_seed_trains_the_same_weights(tmp_path):
    from veltix.algorithms.recovery.adapters.low_rank_adapter import LoraAdapter

    cls = with_packages(TextToTextPERPRecoverer, {**REAL_ADAPTERS, "Finetuner": recording_finetuner([], sgd_steps)})
    lora = {f"lora_{k}": v for k, v in declared_defaults(LoraAdapter.get_hyperparameters(T2T)).items()}
    torch.manual_seed(0)
    state = torch.get_rng_state()
    runs = []
    for seed in (SEED, SEED, SEED + 1):
        model, r = tiny_llama(), cls()
        smash_config = View({**lora, "lora_dropout": 0.0, "seed": seed}, cache_dir=tmp_path, **attached())
        r._pre_smash_hook(model, smash_config)
        out = r._apply(model, smash_config)
        assert out is model and any("lora_A" in n for n, _ in out.named_parameters())
        runs.append({n: p.detach().clone() for n, p in out.named_parameters()})
    assert torch.equal(torch.get_rng_state(), state)
    assert all(torch.equal(runs[0][n], runs[1][n]) for n in runs[0])
    assert not all(torch.equal(runs[0][n], runs[2][n]) for n in runs[0])
