"""Rewriting the quantization method named in a saved model's "config.json"."""

import json
import os
import stat
from pathlib import Path

import pytest

from veltix.algorithms.quantization.utils.vllm_export import patch_quantization_name

SAVED = {"architectures": ["LlamaForCausalLM"], "quantization_config": {"quant_method": "hqq", "nbits": 4},
         "name": "llama-ü"}
PATCHED_TEXT = """{
  "architectures": [
    "LlamaForCausalLM"
  ],
  "quantization_config": {
    "quant_method": "hqq_velto_torchaoint4",
    "nbits": 4
  },
  "name": "llama-\\u00fc"
}"""


def saved_model(folder, content):
    path = Path(folder) / "config.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    return path


def test_the_method_name_is_rewritten_in_the_indented_layout(tmp_path):
    path = saved_model(tmp_path, SAVED)  # compact, on one line
    assert patch_quantization_name(str(tmp_path), "hqq_velto_torchaoint4") is None
    assert path.read_text() == PATCHED_TEXT
    patch_quantization_name(model_path=str(tmp_path) + os.sep, quant_method="hqq_velto_torchaoint4")
    assert path.read_text() == PATCHED_TEXT  # idempotent
    assert sorted(os.listdir(tmp_path)) == ["config.json"]  # no temporary file left


def test_an_absent_method_is_added_last_and_an_empty_folder_is_the_current_one(tmp_path, monkeypatch):
    saved_model(tmp_path, {"quantization_config": {"nbits": 4}})
    monkeypatch.chdir(tmp_path)
    patch_quantization_name("", "fp4")
    assert json.loads((tmp_path / "config.json").read_text()) == {
        "quantization_config": {"nbits": 4, "quant_method": "fp4"}}
    assert list(json.loads((tmp_path / "config.json").read_text())["quantization_config"]) == [
        "nbits", "quant_method"]


class Text(str):
    pass


@pytest.mark.parametrize(
    "model_path, quant_method, message",
    [
        (Path("."), "fp4", "argument 'model_path' must be str, not PosixPath"),
        (Text("."), "fp4", "argument 'model_path' must be str, not Text"),
        (None, "fp4", "argument 'model_path' must be str, not NoneType"),
        (".", 4, "argument 'quant_method' must be str, not int"),
    ],
)
def test_wrong_argument_types_touch_nothing(tmp_path, monkeypatch, model_path, quant_method, message):
    path = saved_model(tmp_path, SAVED)
    monkeypatch.chdir(tmp_path)
    before = path.read_bytes()
    with pytest.raises(TypeError, match=f"^{message}$"):
        patch_quantization_name(model_path, quant_method)
    assert path.read_bytes() == before


@pytest.mark.parametrize(
    "content, error",
    [
        ("{not json", json.JSONDecodeError),
        ([1, 2], TypeError),
        ({"other": 1}, KeyError),
        ({"quantization_config": None}, TypeError),
        ({"quantization_config": "hqq"}, TypeError),
    ],
)
def test_unusable_files_are_left_as_they_were(tmp_path, content, error):
    path = saved_model(tmp_path, content)
    before = path.read_bytes()
    with pytest.raises(error):
        patch_quantization_name(str(tmp_path), "fp4")
    assert path.read_bytes() == before
    with pytest.raises(FileNotFoundError):
        patch_quantization_name(str(tmp_path / "missing"), "fp4")


def test_a_failed_write_leaves_the_old_file_and_no_temporary_one(tmp_path, monkeypatch):
    path = saved_model(tmp_path, SAVED)
    before = path.read_bytes()

    def half_written(obj, fp, **kwargs):
        fp.write('{\n  "archi')
        raise OSError("disk full")

    monkeypatch.setattr(json, "dump", half_written)
    with pytest.raises(OSError, match="disk full"):
        patch_quantization_name(str(tmp_path), "fp4")
    assert path.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["config.json"]


def test_the_file_keeps_its_permissions_and_a_link_keeps_pointing_at_it(tmp_path):
    blob = saved_model(tmp_path, SAVED)
    os.chmod(blob, 0o640)
    model = tmp_path / "model"
    model.mkdir()
    (model / "config.json").symlink_to(blob)
    patch_quantization_name(str(model), "hqq_velto_torchaoint4")
    assert (model / "config.json").is_symlink() and blob.read_text() == PATCHED_TEXT
    assert stat.S_IMODE(blob.stat().st_mode) == 0o640


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser may write any file")
def test_a_file_that_cannot_be_written_keeps_its_content(tmp_path):
    path = saved_model(tmp_path, SAVED)
    os.chmod(path, 0o444)
    with pytest.raises(PermissionError):
        patch_quantization_name(str(tmp_path), "fp4")
    assert json.loads(path.read_text()) == SAVED
