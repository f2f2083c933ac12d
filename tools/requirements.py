"""Print the pinned requirements of pyproject.toml (runtime, dev and the fp4 extra), one per line."""
import tomllib
from pathlib import Path

project = tomllib.loads(Path(__file__).resolve().parent.parent.joinpath("pyproject.toml").read_text())["project"]
extras = project["optional-dependencies"]
for requirement in project["dependencies"] + extras["dev"] + extras["fp4"]:
    print(requirement)
