"""Undoing a smash while runs go on in other threads: a run of the model itself (entered as `pipe(...)`, which
passes no wrapper of ours at its entry, or as `pipe.__call__(...)`) refuses the undo, wherever it is; a run that
starts while the undo goes on runs plain throughout; other pipelines' runs never disturb it. And the class of a
smashed pipeline keeps its own attributes: only its call slot counts runs, until the last smash of one of its
instances is undone."""
import subprocess
import sys
import textwrap
import threading
import types
from pathlib import Path

import pytest
from diffusers import FluxPipeline

from fixtures.pipelines import flux_call_kwargs, tiny_flux_pipeline
from lifecycle.cases import STEPS, flux_run, same
from velto.config.smash_config import SmashConfig
from veltix._native import counts_runs, runs_under_way
from veltix.smash import UNDO_WHILE_RUNNING, UNDO_WHILE_SHARED, smash, unsmash

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

CHOICES = [
    {"cacher": "periodic"},
    {"resampler": "progressive_resolution"},
    {"cacher": "periodic", "resampler": "bottleneck"},
]


def name(chosen):
    return "-".join(chosen.values())


def configured(chosen):
    config = SmashConfig()
    for key, value in chosen.items():
        config[key] = value
    return config


def test_undo_beside_a_thread_that_serves_another_pipeline_does_not_crash():
    """A server thread runs a plain pipeline while the main thread smashes and undoes its own, with a short
    switch interval: the undo's run check once read the serving thread's frames and crashed the interpreter."""
    script = textwrap.dedent(
        """
        import sys, threading, warnings
        warnings.simplefilter("ignore")
        import torch
        from fixtures.pipelines import flux_call_kwargs, tiny_flux_pipeline
        from velto.config.smash_config import SmashConfig
        from veltix.smash import smash, unsmash

        torch.set_num_threads(1)
        other, pipe = tiny_flux_pipeline(), tiny_flux_pipeline()
        config = SmashConfig()
        config["cacher"] = "periodic"
        stop = threading.Event()

        def serve():
            while not stop.is_set():
                other.__call__(**flux_call_kwargs(2))

        server = threading.Thread(target=serve)
        server.start()
        sys.setswitchinterval(1e-4)
        try:
            for _ in range(2000):
                smash(pipe, config)
                unsmash(pipe)
        finally:
            stop.set()
            server.join()
        print("done")
        """
    )
    tests = Path(__file__).resolve().parents[1]
    # The child finds the package where this interpreter found it (a sanitizer build's tree, say), and the tests.
    script = f"import sys\nsys.path.insert(0, {str(tests)!r})\n" + script
    done = subprocess.run([sys.executable, "-c", script], cwd=tests, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().endswith("done")


def in_another_thread(run, parked, go):
    """Starts `run` in a thread that parks at a step callback (no wrapper of ours under way) until `go`."""
    result = {}

    def callback(_pipe, step, _timestep, tensors):
        if step == 1:
            parked.set()
            go.wait(60)
        return {}

    def target():
        try:
            result["out"] = run(callback)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            result["error"] = error
            parked.set()

    thread = threading.Thread(target=target)
    thread.start()
    return thread, result


ENTRIES = {
    "pipe(...)": lambda pipe, callback: pipe(**flux_call_kwargs(STEPS), callback_on_step_end=callback)[0],
    "pipe.__call__(...)": lambda pipe, callback: pipe.__call__(**flux_call_kwargs(STEPS), callback_on_step_end=callback)[0],
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("chosen", CHOICES, ids=name)
def test_a_run_in_another_thread_refuses_the_undo_wherever_it_is(chosen, entry):
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    smashed = flux_run(pipe)
    parked, go = threading.Event(), threading.Event()
    thread, result = in_another_thread(lambda callback: ENTRIES[entry](pipe, callback), parked, go)
    try:
        assert parked.wait(60)
        with pytest.raises(RuntimeError, match="^" + UNDO_WHILE_RUNNING[:40]):
            unsmash(pipe)
    finally:
        go.set()
        thread.join(60)
    assert "error" not in result, result.get("error")
    assert same(result["out"], smashed)  # the run went on smashed, whole
    assert runs_under_way(pipe) == 0
    unsmash(pipe)
    assert same(flux_run(pipe), flux_run(tiny_flux_pipeline()))


def test_a_sibling_running_through_shared_wrappers_is_named_in_the_refusal():
    pipe = tiny_flux_pipeline()
    smash(pipe, configured({"cacher": "periodic"}))
    sibling = FluxPipeline(**pipe.components)
    refusals = []
    hook = pipe.transformer.transformer_blocks[0].register_forward_pre_hook(
        lambda module, args: refusals.append(pytest.raises(RuntimeError, unsmash, pipe).value) if not refusals else None
    )
    try:
        flux_run(sibling)
    finally:
        hook.remove()
    assert str(refusals[0]) == UNDO_WHILE_SHARED
    unsmash(pipe)
    assert same(flux_run(sibling), flux_run(tiny_flux_pipeline()))


@pytest.mark.parametrize("entry", ["pipe(...)", "pipe.__call__(...)"])
def test_a_run_that_starts_while_the_undo_goes_on_runs_plain(entry):
    """The run starts between the resampler's undo and the cache driver's: it must not meet the driver alone."""
    pipe = tiny_flux_pipeline()
    smash(pipe, configured({"cacher": "periodic", "resampler": "bottleneck"}))
    driver = next(helper for attribute, helper in vars(pipe).items() if attribute.endswith("step_driver"))
    runs = []

    def disable_after_a_run(self):
        runs.append(ENTRIES[entry](pipe, None))
        type(self).disable(self)

    driver.disable = types.MethodType(disable_after_a_run, driver)
    unsmash(pipe)
    assert same(runs[0], flux_run(tiny_flux_pipeline()))


def test_the_class_keeps_its_own_call_and_stops_counting_with_the_last_smash():
    call = FluxPipeline.__dict__["__call__"]
    first, second = tiny_flux_pipeline(), tiny_flux_pipeline()
    smash(first, configured({"cacher": "periodic"}))
    smash(second, configured({"resampler": "progressive_resolution"}))
    assert FluxPipeline.__dict__["__call__"] is call and counts_runs(FluxPipeline)
    unsmash(first)
    assert counts_runs(FluxPipeline)
    unsmash(second)
    assert not counts_runs(FluxPipeline)
    # A smashed pipeline dropped without an undo takes the counting with it.
    third = tiny_flux_pipeline()
    smash(third, configured({"cacher": "periodic"}))
    del third
    assert not counts_runs(FluxPipeline)
