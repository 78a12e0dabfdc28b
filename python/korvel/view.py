"""The capture viewer from Python: a capture file as one self-contained HTML page that shows
SCL and SDA with the bus decoder's result on top, written by the korvel tool's `korvel view`.

    from korvel.view import write_view
    page = write_view("capture.sr", "capture.html", timing=True)
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

__all__ = ["ViewError", "find_tool", "write_view"]


class ViewError(RuntimeError):
    """The tool refused the capture or could not be run; the message is its one line."""


def find_tool():
    """The korvel tool: $KORVEL_TOOL, else `korvel` on PATH, else the one installed beside this
    Python (a virtual environment's bin, where `cmake --install --prefix <venv>` puts it), else
    the build tree beside the library folder named by $KORVEL_LIB_DIR (build/<preset>/src ->
    build/<preset>/tools)."""
    named = os.environ.get("KORVEL_TOOL")
    if named:
        return Path(named)
    on_path = shutil.which("korvel")
    if on_path:
        return Path(on_path)
    beside = shutil.which("korvel", path=os.path.join(sys.prefix, "Scripts" if os.name == "nt" else "bin"))
    if beside:
        return Path(beside)
    lib_dir = os.environ.get("KORVEL_LIB_DIR")
    if lib_dir:
        candidate = Path(lib_dir).resolve().parent / "tools" / "korvel"
        if candidate.is_file():
            return candidate
    raise ViewError("the korvel tool was not found: set KORVEL_TOOL or put korvel on PATH")


def write_view(capture, out=None, *, timing=False, scl=None, sda=None, time=None, tool=None):
    """Writes the view of `capture` (CSV, sigrok .sr or VCD) to `out` (default: the capture's
    name with .html in the current folder) and returns its path. `scl`, `sda` and `time` choose
    columns or channels by name or index; `timing` marks the violations and times each
    transaction."""
    capture = Path(capture)
    out = Path(out) if out is not None else Path(capture.with_suffix(".html").name)
    args = [str(tool or find_tool()), "view", str(capture), "-o", str(out)]
    if timing:
        args.append("--timing")
    for option, value in (("--scl", scl), ("--sda", sda), ("--time", time)):
        if value is not None:
            args += [option, str(value)]
    try:
        done = subprocess.run(args, capture_output=True, text=True, check=False)
    except OSError as e:
        raise ViewError(f"cannot run {args[0]}: {e}") from e
    if done.returncode != 0:
        message = done.stderr.strip().splitlines()
        raise ViewError(message[-1] if message else f"korvel view failed with status {done.returncode}")
    return out
