"""The binding and the command-line tool decode alike: the bus decoder's segments and bytes,
and the exported chain's packet text, on every shared capture in each of its forms and on a CSV
whose times run below zero."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import korvel
from conftest import CAPTURE_NAMES, SOURCE_ROOT


@pytest.fixture(scope="module")
def tool():
    """The korvel tool installed beside this Python (the test command installs it into the
    venv), else the dev build's, else the one on PATH."""
    places = [os.path.join(sys.prefix, "bin"), str(SOURCE_ROOT / "build" / "dev" / "tools"),
              os.environ.get("PATH", "")]
    found = shutil.which("korvel", path=os.pathsep.join(places))
    if not found:
        pytest.skip("no korvel tool beside this Python, in the dev build or on PATH")
    return found


def _run(tool, *arguments):
    run = subprocess.run([tool, *arguments], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stdout


def _negative_times_csv(captures_dir, tmp_path):
    lines = (captures_dir / "ds3231_ex1.csv").read_text().splitlines()
    rows = [line.split(",") for line in lines[1:]]
    middle = float(rows[len(rows) // 2][0])
    path = tmp_path / "centred.csv"
    path.write_text("time,scl,sda\n" + "".join(f"{float(t) - middle!r},{c},{d}\n" for t, c, d in rows))
    return path


FILES = [(name, suffix) for name in CAPTURE_NAMES for suffix in (".sr", ".csv")] + [("centred", ".csv")]


@pytest.mark.parametrize("name, suffix", FILES, ids=[f"{n}{s}" for n, s in FILES])
def test_both_decoders_agree_with_the_tool(tool, captures_dir, tmp_path, name, suffix):
    path = (_negative_times_csv(captures_dir, tmp_path) if name == "centred"
            else captures_dir / f"{name}{suffix}")
    bus = json.loads(_run(tool, "--json", "decode", str(path)))["bus"]
    segments = [e for e in bus["events"] if e["type"] == "segment"] if "events" in bus else \
        bus["segments"]
    result = korvel.decode_file(path)
    assert len(result.segments) == len(segments)
    for mine, theirs in zip(result.segments, segments):
        assert mine.start_time == pytest.approx(theirs["start"], rel=1e-12, abs=1e-15)
        address = theirs.get("address")  # the tool leaves the R/W bit false without an address
        assert (mine.address, mine.read, mine.repeated_start) == \
            (address, theirs.get("read") if address is not None else None, theirs["repeated_start"])
        assert [(b.value, b.ack) for b in mine.data] == [(b["value"], b["ack"]) for b in theirs["bytes"]]
    text = _run(tool, "decode", str(path), "--packet-text").strip()
    assert korvel.decode_exported(korvel.read_capture(path)).packet_text == text


@pytest.mark.parametrize("family", list(korvel.Family), ids=lambda f: f.name)
def test_module_descriptions_are_the_tools(tool, bench, family):
    option = korvel.families.info(family).option
    for hexadecimal in (False, True):
        bench.reset()  # both start from a fresh bench on the virtual clock
        with korvel.Analyzer(family, simulated=True) as analyzer:
            module = analyzer.module(hex=hexadecimal)
        extra = ["--hex"] if hexadecimal else []
        described = json.loads(_run(tool, "--sim", "--virtual-clock", "--json", "-f", option,
                                    "module", *extra))
        assert described.pop("family") == option
        assert module == described
        assert module.text.strip() == _run(tool, "--sim", "--virtual-clock", "-f", option,
                                           "module", *extra).strip()
