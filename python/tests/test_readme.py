"""The README's Python samples, run as written from a folder outside the source tree.

The test command (scripts/python-tests.sh) first follows the README's install steps: the
libraries installed into a fresh venv with `cmake --install --prefix`, the package with pip, no
KORVEL_LIB_DIR. The samples' capture files are copies of real captures under their names.
"""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import CAPTURES, SOURCE_ROOT


def _samples():
    readme = (SOURCE_ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, flags=re.S)


SAMPLES = _samples()


def test_the_python_section_has_samples():
    assert len(SAMPLES) >= 3


@pytest.mark.parametrize("number", range(len(SAMPLES)))
def test_a_readme_sample_runs_as_written(tmp_path, number):
    shutil.copy(CAPTURES / "ds3231_ex1.csv", tmp_path / "scope.csv")
    shutil.copy(CAPTURES / "ds3231_ex1.sr", tmp_path / "session.sr")
    (tmp_path / "sample.py").write_text(SAMPLES[number], encoding="utf-8")
    env = dict(os.environ, MPLBACKEND="Agg")
    run = subprocess.run([sys.executable, "sample.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"sample {number} failed:\n{run.stdout}\n{run.stderr}"
    assert run.stdout.strip()
    where = subprocess.run([sys.executable, "-c", "import korvel; print(korvel.__file__)"],
                           cwd=tmp_path, env=env, capture_output=True, text=True).stdout
    if "KORVEL_LIB_DIR" not in env and "PYTHONPATH" not in env:  # as the test command runs it:
        # the installed package, not the one of the source tree
        assert not where.startswith(str(SOURCE_ROOT / "python")), where
