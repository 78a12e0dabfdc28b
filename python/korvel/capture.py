"""Captures as NumPy arrays: the instrument's traces, capture files read by the decode library
(the command-line tool's own readers), and a picture of the bus."""

from __future__ import annotations

import ctypes
import errno
import os
from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

from . import _decodelib
from .errors import CaptureError

__all__ = ["Capture", "Trace", "read_capture", "read_csv", "plot", "BUS_SAMPLE_RATE",
           "SLOW_SAMPLE_RATE", "LOGIC_HIGH_VOLTS"]

#: Samples per second of the instrument's bus captures (I2C_Monitor): one every 0.5 us.
BUS_SAMPLE_RATE = 2e6
#: Samples per second of the supply and signal captures, as the simulated bench delivers them.
SLOW_SAMPLE_RATE = 1e5
#: The volts a logic capture's high level becomes (sigrok logic and VCD files).
LOGIC_HIGH_VOLTS = 3.3

PathLike = Union[str, "os.PathLike[str]"]


@dataclass(eq=False)
class Capture:
    """The two bus lines over time, ready for :func:`korvel.decode` and :func:`korvel.plot`.

    ``times`` are seconds from the first sample for the instrument's captures and for sigrok and
    VCD files; a CSV file's times are in the file's own unit (``time_unit`` is then None).
    ``scl`` and ``sda`` are volts. ``sample_rate`` is in Hz, None when the times come from the file.
    """

    times: np.ndarray
    scl: np.ndarray
    sda: np.ndarray
    sample_rate: Optional[float] = None
    time_unit: Optional[str] = "s"
    unit: str = "V"
    channel_names: Tuple[str, ...] = ()  #: the file's column or channel names, if it has any
    source: Optional[str] = None  #: the file it was read from, or the request that captured it
    chosen: Dict[str, Any] = field(default_factory=dict)  #: the file's channels taken, by role

    def __len__(self) -> int:
        return len(self.times)

    @property
    def duration(self) -> float:
        """Time from the first to the last sample, in ``time_unit``."""
        return float(self.times[-1] - self.times[0]) if len(self.times) else 0.0

    def __repr__(self) -> str:
        rate = f", {self.sample_rate:g} Hz" if self.sample_rate else ""
        origin = f" from {self.source}" if self.source else ""
        return f"<Capture of {len(self)} samples{rate}{origin}>"


class Trace(np.ndarray):
    """One capture trace: a NumPy array of volts that knows its time base.

    ``sample_rate`` is in Hz; :attr:`times` is the time axis in seconds from this array's first
    sample. Arithmetic and slicing give arrays that keep both; reductions give plain numbers.
    """

    sample_rate: float
    unit: str
    source: Optional[str]

    def __new__(cls, volts: Any, sample_rate: float, source: Optional[str] = None) -> "Trace":
        array = np.asarray(volts, dtype=np.float64).view(cls)
        array.sample_rate = float(sample_rate)
        array.unit = "V"
        array.source = source
        return array

    def __array_finalize__(self, obj: Any) -> None:
        self.sample_rate = getattr(obj, "sample_rate", SLOW_SAMPLE_RATE)
        self.unit = getattr(obj, "unit", "V")
        self.source = getattr(obj, "source", None)

    def __array_wrap__(self, array, context=None, return_scalar=False):  # noqa: D105
        result = super().__array_wrap__(array, context)
        return result[()] if result.ndim == 0 else result

    @property
    def times(self) -> np.ndarray:
        """Seconds of each sample from the first one (a plain array)."""
        return np.arange(len(self), dtype=np.float64) / self.sample_rate

    def __reduce__(self):
        constructor, args, state = super().__reduce__()
        return constructor, args, (state, self.sample_rate, self.unit, self.source)

    def __setstate__(self, state):
        base, self.sample_rate, self.unit, self.source = state
        super().__setstate__(base)


def _words_to_volts(words: np.ndarray, mv_per_count: float) -> np.ndarray:
    return words.astype(np.float64) * (mv_per_count / 1000.0)


def read_capture(path: PathLike, *, scl: Union[int, str, None] = None,
                 sda: Union[int, str, None] = None, time: Union[int, str, None] = None,
                 high_volts: float = LOGIC_HIGH_VOLTS, max_memory: Optional[float] = None
                 ) -> Capture:
    """Reads a capture file as the command-line tool does: CSV (comma or semicolon with decimal
    commas, header lines, columns by name), sigrok ``.sr`` (logic or analog) or VCD.

    :param scl, sda, time: the column or channel by name or 0-based index; None takes the usual
        choice (the columns named like SCL, SDA and time, else the first ones).
    :param high_volts: the voltage of a logic high in logic captures.
    :param max_memory: bytes the reader may hold the capture in (None: the library's limit of
        4 GiB; ``float("inf")``: none). The arrays returned take 24 bytes per sample besides.
    :raises FileNotFoundError: when there is no such file.
    :raises CaptureError: when the file cannot be read, with the reader's reason, or when it
        would take more memory than allowed.
    """
    name = os.fspath(path)
    if not os.path.exists(name):
        raise FileNotFoundError(errno.ENOENT, "no such capture file", name)
    lib = _decodelib.library()
    options = _decodelib.capture_options(scl, sda, time)
    error = _decodelib.error_buffer()
    handle = ctypes.c_void_p()
    limit = _decodelib.memory_limit(max_memory)
    if limit is None:
        code = lib.korvel_decode_open(_decodelib.path_argument(name), ctypes.byref(options),
                                      ctypes.byref(handle), error, len(error))
    else:
        code = lib.korvel_decode_open_limited(_decodelib.path_argument(name), ctypes.byref(options),
                                              limit, ctypes.byref(handle), error, len(error))
    _decodelib.check(code, error, name)
    try:
        info = _decodelib.CaptureInfo()
        lib.korvel_decode_capture_get_info(handle, ctypes.byref(info))
        high = float(high_volts)
        count = lib.korvel_decode_capture_get_samples(handle, high, None, None, None, 0)
        if count < 0:
            raise CaptureError(f"{name}: the capture cannot be turned into samples (code {count})")
        arrays = [np.empty(count, dtype=np.float64) for _ in range(3)]
        if count:
            pointers = [a.ctypes.data_as(ctypes.POINTER(ctypes.c_double)) for a in arrays]
            lib.korvel_decode_capture_get_samples(handle, high, *pointers, count)
        names = []
        for index in range(info.channel_count):
            text = lib.korvel_decode_capture_channel_name(handle, index)
            names.append(text.decode("utf-8", errors="replace") if text else "")
        source = _decodelib.Source()
        lib.korvel_decode_capture_get_source(handle, ctypes.byref(source))
        chosen = _decodelib.channels(source)
        format_name = (source.format or b"").decode("ascii", errors="replace")
    finally:
        lib.korvel_decode_capture_free(handle)
    if source.times_in_samples:  # a sigrok session without a sample rate
        rate, unit = None, "samples"
    elif format_name == "csv":  # the file's own times, in its own unit
        rate, unit = None, None
    else:
        rate, unit = info.sample_rate or None, "s"
    return Capture(arrays[0], arrays[1], arrays[2], sample_rate=rate, time_unit=unit,
                   channel_names=tuple(names), source=name, chosen=chosen)


def read_csv(path: PathLike, time: Union[int, str, None] = None, scl: Union[int, str, None] = None,
             sda: Union[int, str, None] = None) -> Capture:
    """Reads a CSV capture with the tool's reader; the same as :func:`read_capture`.

    Columns are chosen by name or 0-based index; left out, the columns whose header names hold
    "time", "scl" and "sda" are taken, else the first three. Semicolon-separated files with
    decimal commas are read too.
    """
    return read_capture(path, scl=scl, sda=sda, time=time)


def plot(capture: Capture, decoded: Any = None, path: Optional[PathLike] = None,
         title: str = "I2C capture"):
    """Draws SCL and SDA over time with the STARTs (green), STOPs (red) and decoded bytes of
    ``decoded``, the result of :func:`korvel.decode`, :func:`korvel.decode_file` or
    :func:`korvel.decode_exported`. Needs matplotlib.

    :param path: a picture file to write (its suffix picks the format); None returns the figure
        without writing it.
    :returns: the matplotlib figure.
    """
    try:
        import matplotlib

        if path is not None:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:  # pragma: no cover - matplotlib is optional
        raise RuntimeError("plotting needs matplotlib (apt-get install python3-matplotlib)") from error
    figure, axes = plt.subplots(2, 1, sharex=True, figsize=(12, 4))
    axes[0].plot(capture.times, capture.scl, drawstyle="steps-post", linewidth=0.8)
    axes[0].set_ylabel("SCL (V)")
    axes[1].plot(capture.times, capture.sda, drawstyle="steps-post", linewidth=0.8, color="tab:orange")
    axes[1].set_ylabel("SDA (V)")
    unit = getattr(capture, "time_unit", "s")
    axes[1].set_xlabel(f"time ({unit})" if unit else "time")
    if decoded is not None:
        for t in decoded.start_times:
            for axis in axes:
                axis.axvline(t, color="green", linewidth=0.6)
        for t in decoded.stop_times:
            for axis in axes:
                axis.axvline(t, color="red", linewidth=0.6)
        text = " | ".join(" ".join(f"{b:02x}" for b in p.data) for p in decoded.packets)
        axes[0].set_title(f"{title}: {text}"[:200], fontsize=8)
    else:
        axes[0].set_title(title, fontsize=8)
    figure.tight_layout()
    if path is not None:
        figure.savefig(os.fspath(path))
        plt.close(figure)
    return figure

