"""What pip installs: the veltix wheel holds veltix alone, and the host stand-in is a distribution of its own
(standins/velto-host), so installing or uninstalling veltix never touches a host's `velto` files."""

import email.parser
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path


ROOT = Path(__file__).resolve().parents[2]
STANDIN = ROOT / "standins" / "velto-host"


def wheel_files(wheel: Path) -> tuple[set[str], email.message.Message]:
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata_name = next(name for name in names if name.endswith(".dist-info/METADATA"))
        metadata = email.parser.Parser().parsestr(archive.read(metadata_name).decode())
    return names, metadata


def test_the_veltix_wheel_holds_no_host_files(tmp_path):
    # The wheel's Python files come from `wheel.packages`; CMake adds only the modules, which it installs under
    # veltix/. The build runs the real backend on the real pyproject.toml with CMake switched off, so it takes
    # seconds instead of the minutes that compiling every module takes.
    build = (
        "import sys, scikit_build_core.build as backend; "
        "print(backend.build_wheel(sys.argv[1], {'wheel.cmake': 'false', 'build-dir': sys.argv[2]}))"
    )
    done = subprocess.run([sys.executable, "-c", build, str(tmp_path / "dist"), str(tmp_path / "build")],
                          cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    names, metadata = wheel_files(tmp_path / "dist" / done.stdout.split()[-1])
    assert metadata["Name"] == "veltix"
    assert {"veltix/__init__.py", "veltix/smash.py"} <= names
    assert not [name for name in names if name.startswith("velto/") or name.endswith((".cpp", ".hpp"))]
    # No index dependency on the host's name (or the stand-in's): a package of that name could be anything.
    required = [req.split(";")[0].strip().lower() for req in metadata.get_all("Requires-Dist") or []]
    assert not [req for req in required if req.startswith(("velto", "veltix-host-standin", "veltix_host_standin"))]


def test_the_host_standin_builds_installs_and_imports_on_its_own(tmp_path):
    done = subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation",
                           "-w", str(tmp_path / "dist"), str(STANDIN)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    (wheel,) = (tmp_path / "dist").glob("*.whl")
    names, metadata = wheel_files(wheel)
    assert metadata["Name"] == "veltix-host-standin"
    sources = {"velto/" + path.relative_to(ROOT / "src" / "velto").as_posix()
               for path in (ROOT / "src" / "velto").rglob("*.py")}
    assert {name for name in names if not name.startswith("veltix_host_standin-")} == sources

    target = tmp_path / "site"
    done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-index",
                           "--target", str(target), str(wheel)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # A bare interpreter (-S: no site-packages, no path files, so neither src/ nor an installed stand-in) that
    # sees the installed copy and the stand-in's dependencies alone.
    import ConfigSpace
    import numpy
    import torch

    dependencies = {str(Path(module.__file__).parents[1]) for module in (ConfigSpace, numpy, torch)}
    probe = (
        "import sys; sys.path[:0] = sys.argv[1:]; "
        "import velto.config.smash_config as config; config.SmashConfig(); print(config.__file__)"
    )
    done = subprocess.run([sys.executable, "-S", "-c", probe, str(target), *sorted(dependencies)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert Path(done.stdout.strip()).is_relative_to(target)


def test_the_standin_pins_its_dependencies_as_veltix_does():
    def pins(path):
        return {req.split("==")[0].lower(): req for req in tomllib.loads(path.read_text())["project"]["dependencies"]}

    standin, veltix = pins(STANDIN / "pyproject.toml"), pins(ROOT / "pyproject.toml")
    assert {name: veltix.get(name) for name in standin} == standin
