"""The bus decoder of the decode library: what crossed the bus, bus errors and the bus timing.

This is the decoder ``korvel decode`` uses by default. It follows the bus rather than the exported
chain's packet rules: repeated STARTs anywhere, extra clock pulses, captures cut off
mid-transaction. Results come as NumPy record arrays filled by the library in one call each;
Python objects per segment or byte are made only when asked for (``result.segments[i]``).

    >>> result = korvel.decode(capture)              # times and volts in memory
    >>> result = korvel.decode_file("session.sr")    # a file, read piece by piece
    >>> result.packet_text, result.segments[0].address, result.timing.scl_frequency
"""

from __future__ import annotations

import ctypes
import math
import os
from dataclasses import dataclass
from functools import cached_property
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _decodelib
from ._checks import integer, positive
from .capture import read_capture  # noqa: F401 (the former home of read_capture)
from .errors import CaptureError
from .packets import Packet, parse_packet_text

__all__ = ["decode", "decode_file", "decode_logic", "decode_bus", "read_capture", "BusDecode",
           "Segment", "Byte", "BusError", "Timing", "Violation", "Measurement", "SegmentList",
           "MODES", "DecodeError"]

#: The three I2C modes the timing is measured against, in the library's order.
MODES = ("standard mode", "fast mode", "fast-mode plus")
_ENDS = ("stop", "repeated start", "capture end")
_PARAMETER_COUNT = 9

#: The former name of :class:`korvel.CaptureError`.
DecodeError = CaptureError

_SEGMENT_DTYPE = np.dtype(_decodelib.Segment)
_BYTE_DTYPE = np.dtype(_decodelib.Byte)
#: Fields of :attr:`BusDecode.byte_array`: the library's byte record and the segment it is in.
BYTE_DTYPE = np.dtype([(name, _BYTE_DTYPE.fields[name][0]) for name in _BYTE_DTYPE.names]
                      + [("segment", np.int64)])


@dataclass(frozen=True)
class Byte:
    """One byte on the bus. Times are those of the SCL rising edges of its first bit and of its
    acknowledge bit; ``stretch`` is the clock stretching at this byte (0 when none)."""

    value: int
    ack: bool
    time: float
    ack_time: float
    stretch: float


@dataclass(frozen=True)
class Segment:
    """A START or repeated START up to the next START or STOP, with the bytes in between."""

    start_time: float
    end_time: float
    repeated_start: bool
    ended_by: str  #: "stop", "repeated start" or "capture end"
    address: Optional[int]  #: 7-bit (or 10-bit) address, None when no whole byte followed
    ten_bit: bool
    read: Optional[bool]  #: the R/W bit of the address, None without an address
    data: Tuple[Byte, ...]  #: every whole byte, the address byte(s) first
    trailing_bits: int  #: clock pulses after the last whole byte


class BusError(NamedTuple):
    """A bus error: a START or STOP inside a byte, or a capture that begins or ends inside a
    transaction. ``bits`` is the number of bits dropped (or clock pulses before the first
    START)."""

    time: float
    kind: int
    name: str
    bits: int


class Measurement(NamedTuple):
    """One timing parameter over the capture: how often it was measured, its extremes and mean,
    where its worst value was, and the limit of each mode (a maximum for fSCL, else a minimum)."""

    count: int
    min: float
    max: float
    mean: float
    worst_time: float
    limits: Dict[str, float]


@dataclass(frozen=True)
class Violation:
    """A measured value that misses the limit of one or more modes."""

    parameter: str
    time: float
    measured: float
    modes: Tuple[str, ...]
    limits: Dict[str, float]


@dataclass
class Timing:
    """The bus timing against standard mode, fast mode and fast-mode plus.

    ``resolution`` is one sample: a value is flagged only when it misses by more.
    ``violation_array`` and ``stretches`` are record arrays as the library gives them (fields of
    korvel_decode_violation; time, duration, segment, byte); :attr:`violations` makes them
    objects when first read.
    """

    scl_frequency: float
    nominal_low: float
    resolution: float
    compliant: Dict[str, bool]
    violations_per_mode: Dict[str, int]
    violation_array: np.ndarray
    stretches: np.ndarray
    measurements: Dict[str, Measurement]
    parameter_names: Tuple[str, ...]

    @cached_property
    def violations(self) -> Tuple[Violation, ...]:
        """Every timing violation, in the library's order."""
        names = self.parameter_names
        return tuple(
            Violation(names[int(v["parameter"])] if 0 <= int(v["parameter"]) < len(names)
                      else str(int(v["parameter"])), float(v["time"]), float(v["measured"]),
                      tuple(m for bit, m in enumerate(MODES) if int(v["modes"]) & (1 << bit)),
                      {m: float(v["limit"][i]) for i, m in enumerate(MODES)})
            for v in self.violation_array)


class SegmentList(Sequence):
    """The segments of a result as a sequence of :class:`Segment`, each made when read."""

    def __init__(self, segments: np.ndarray, bytes_: np.ndarray):
        self._segments = segments
        self._bytes = bytes_
        counts = segments["byte_count"].astype(np.int64)
        self._first = np.concatenate([[0], np.cumsum(counts)]) if len(counts) else np.zeros(1, np.int64)

    def __len__(self) -> int:
        return len(self._segments)

    def _make(self, i: int) -> Segment:
        s = self._segments[i]
        first, last = int(self._first[i]), int(self._first[i + 1])
        data = tuple(Byte(int(b["value"]), bool(b["ack"]), float(b["time"]), float(b["ack_time"]),
                          float(b["stretch"])) for b in self._bytes[first:last])
        has_address = bool(s["has_address"])
        return Segment(float(s["start_time"]), float(s["end_time"]), bool(s["repeated_start"]),
                       _ENDS[int(s["end"])] if 0 <= int(s["end"]) < len(_ENDS) else "capture end",
                       int(s["address"]) if has_address else None, bool(s["ten_bit"]),
                       bool(s["read"]) if has_address else None, data, int(s["trailing_bits"]))

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self._make(i) for i in range(*index.indices(len(self)))]
        i = integer(index, "index", -len(self), len(self) - 1) if len(self) else None
        if i is None:
            raise IndexError("the result has no segments")
        return self._make(i % len(self))

    def __iter__(self) -> Iterator[Segment]:
        return (self._make(i) for i in range(len(self)))

    def __repr__(self) -> str:
        return f"<{len(self)} segments>"


class BusDecode:
    """What the bus decoder found in one capture.

    :ivar packet_text: the bytes as packet text, one packet per STOP (repeated STARTs stay
        inside their packet), as ``korvel decode`` prints them.
    :ivar segment_array: every segment as a record array (the fields of korvel_decode_segment).
    :ivar byte_array: every byte of every segment in order, as a record array with the fields
        time, ack_time, stretch, value, ack (1 ACK) and segment.
    :ivar start_count, stop_count: the STARTs (repeated ones included) and STOPs seen.
    :ivar bus_error_array: the bus errors as a record array (time, kind, bits).
    :ivar timing: the timing report (:class:`Timing`).
    :ivar chosen: for a file, the channels taken by role ("scl", "sda", "time"), each with its
        index, name and why it was taken.
    """

    def __init__(self, lib: ctypes.CDLL, handle: ctypes.c_void_p, source: Optional[str] = None):
        self.source = source
        try:
            read = _decodelib.Source()
            self.chosen: Dict[str, _decodelib.Channel] = (
                _decodelib.channels(read)
                if lib.korvel_decode_result_get_source(handle, ctypes.byref(read)) == 0 else {})
            self.segment_array = _records(lib.korvel_decode_copy_segments, handle, _SEGMENT_DTYPE,
                                          _decodelib.Segment)
            raw = _records(lib.korvel_decode_copy_bytes, handle, _BYTE_DTYPE, _decodelib.Byte)
            self.byte_array = np.empty(len(raw), dtype=BYTE_DTYPE)
            for name in _BYTE_DTYPE.names:
                self.byte_array[name] = raw[name]
            counts = self.segment_array["byte_count"].astype(np.int64)
            if int(counts.sum()) != len(raw):
                raise CaptureError("the decode library's bytes do not add up to its segments")
            self.byte_array["segment"] = np.repeat(np.arange(len(counts), dtype=np.int64), counts)
            size = lib.korvel_decode_packet_text(handle, None, 0)
            text = ctypes.create_string_buffer(size + 1)
            lib.korvel_decode_packet_text(handle, text, size + 1)
            self.packet_text: str = text.value.decode("ascii")
            self.start_count: int = lib.korvel_decode_start_count(handle)
            self.stop_count: int = lib.korvel_decode_stop_count(handle)
            self.bus_error_array = _records(lib.korvel_decode_copy_bus_errors, handle,
                                            np.dtype(_decodelib.BusError), _decodelib.BusError)
            self._error_names = {kind: _name(lib.korvel_decode_bus_error_name, kind)
                                 for kind in range(4)}
            self.timing: Timing = _timing(lib, handle)
        finally:
            lib.korvel_decode_result_free(handle)

    @cached_property
    def bus_errors(self) -> Tuple[BusError, ...]:
        """The bus errors, in time order (``bus_error_array`` holds them as records)."""
        return tuple(BusError(float(e["time"]), int(e["kind"]),
                              self._error_names.get(int(e["kind"]), str(int(e["kind"]))),
                              int(e["bits"])) for e in self.bus_error_array)

    @cached_property
    def segments(self) -> SegmentList:
        """The segments as :class:`Segment` objects, made as they are read."""
        return SegmentList(self.segment_array, self.byte_array)

    @cached_property
    def packets(self) -> List[Packet]:
        """The packets of :attr:`packet_text`."""
        return parse_packet_text(self.packet_text)

    @property
    def start_times(self) -> np.ndarray:
        """The time of every START and repeated START (the start of each segment)."""
        return self.segment_array["start_time"].copy()

    @property
    def stop_times(self) -> np.ndarray:
        """The time of every STOP that ended a segment."""
        ended = self.segment_array["end"] == 0
        return self.segment_array["end_time"][ended].copy()

    @property
    def scl_frequency(self) -> float:
        """The SCL frequency in Hz (see :attr:`timing`)."""
        return self.timing.scl_frequency

    @property
    def compliant(self) -> Dict[str, bool]:
        """Per mode, whether the capture meets its timing (see :attr:`timing`)."""
        return self.timing.compliant

    @property
    def violations(self) -> Tuple[Violation, ...]:
        """The timing violations (see :attr:`timing`)."""
        return self.timing.violations

    def __repr__(self) -> str:
        origin = f" of {self.source}" if self.source else ""
        return (f"<BusDecode{origin}: {len(self.segment_array)} segments, {self.start_count} STARTs, "
                f"{self.stop_count} STOPs, {len(self.bus_error_array)} bus errors>")


def _records(copy, handle, dtype: np.dtype, record) -> np.ndarray:
    count = copy(handle, None, 0)
    if count < 0:
        raise CaptureError(f"the decode library refused the result (code {count})")
    out = np.empty(count, dtype=dtype)
    if count:
        written = copy(handle, out.ctypes.data_as(ctypes.POINTER(record)), count)
        if written != count:
            raise CaptureError(f"the decode library changed its count ({written} of {count})")
    return out


def _name(function, value: int) -> str:
    text = function(value)
    return text.decode("ascii") if text else str(value)


def _timing(lib, handle) -> Timing:
    t = _decodelib.Timing()
    lib.korvel_decode_get_timing(handle, ctypes.byref(t))
    violations = _records(lib.korvel_decode_copy_violations, handle, np.dtype(_decodelib.Violation),
                          _decodelib.Violation)
    stretches = _records(lib.korvel_decode_copy_stretches, handle, np.dtype(_decodelib.Stretch),
                         _decodelib.Stretch)
    names = tuple(_name(lib.korvel_decode_parameter_name, p) for p in range(_PARAMETER_COUNT))
    measurements = {}
    for parameter in range(_PARAMETER_COUNT):
        m = _decodelib.Measurement()
        if lib.korvel_decode_get_measurement(handle, parameter, ctypes.byref(m)) == 0:
            measurements[names[parameter]] = Measurement(
                int(m.count), m.min, m.max, m.mean, m.worst_time,
                {mode: float(m.limit[i]) for i, mode in enumerate(MODES)})
    return Timing(t.scl_frequency, t.nominal_low, t.resolution,
                  {m: bool(t.compliant[i]) for i, m in enumerate(MODES)},
                  {m: int(t.violations_per_mode[i]) for i, m in enumerate(MODES)},
                  violations, stretches, measurements, names)


def _options(bus_voltage: float, glitch_width: float) -> _decodelib.DecodeOptions:
    values = []
    for name, value in (("bus_voltage", bus_voltage), ("glitch_width", glitch_width)):
        number = 0.0 if value is None else value
        try:
            number = float(number)
        except (TypeError, ValueError):
            raise TypeError(f"{name} must be a number, not {value!r}") from None
        if not (math.isfinite(number) and number >= 0):
            raise ValueError(f"{name} must be 0 or a finite number above it, not {value!r}")
        values.append(number)
    return _decodelib.DecodeOptions(*values)


def _sample_arrays(capture: Any, scl: Any, sda: Any) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Times, SCL and SDA as contiguous float64 arrays (no copy when they already are)."""
    if scl is None and sda is None:
        if not all(hasattr(capture, a) for a in ("times", "scl", "sda")):
            raise TypeError("pass a Capture (anything with times, scl and sda), or times, scl and "
                            "sda arrays")
        times, scl, sda = capture.times, capture.scl, capture.sda
    elif scl is None or sda is None:
        raise TypeError("pass times, scl and sda together, or one Capture")
    else:
        times = capture
    arrays = []
    for name, values in (("times", times), ("scl", scl), ("sda", sda)):
        try:
            array = np.ascontiguousarray(values, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"{name} must be an array of numbers") from None
        if array.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}")
        arrays.append(array)
    if not len(arrays[0]) == len(arrays[1]) == len(arrays[2]):
        raise ValueError(f"times, scl and sda differ in length ({len(arrays[0])}, {len(arrays[1])}, "
                         f"{len(arrays[2])})")
    return arrays[0], arrays[1], arrays[2]


def decode(capture: Any, scl: Any = None, sda: Any = None, *, bus_voltage: float = 0.0,
           glitch_width: float = 0.0) -> BusDecode:
    """Decodes sampled bus lines with the bus decoder, as ``korvel decode`` does.

    ``decode(capture)`` takes a :class:`Capture` (from the instrument or a file);
    ``decode(times, scl, sda)`` takes three arrays of equal length, times in any unit and volts.
    Times below zero (oscilloscope exports centred on the trigger) are fine.

    :param bus_voltage: the high level; 0 finds it from the signal.
    :param glitch_width: pulses shorter than this (in the unit of the times) are removed; 0 keeps
        every pulse.
    :raises ValueError, TypeError: for arrays of different lengths or that are not numbers.
    """
    times, scl_v, sda_v = _sample_arrays(capture, scl, sda)
    lib = _decodelib.library()
    options = _options(bus_voltage, glitch_width)
    error = _decodelib.error_buffer()
    handle = ctypes.c_void_p()
    pointer = lambda a: a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))  # noqa: E731
    _decodelib.check(lib.korvel_decode_analog(pointer(times), pointer(scl_v), pointer(sda_v),
                                              len(times), ctypes.byref(options),
                                              ctypes.byref(handle), error, len(error)), error)
    return BusDecode(lib, handle, getattr(capture, "source", None) if scl is None else None)


#: The former name of :func:`decode`.
decode_bus = decode


def decode_file(path: Union[str, "os.PathLike[str]"], *, scl: Union[int, str, None] = None,
                sda: Union[int, str, None] = None, time: Union[int, str, None] = None,
                bus_voltage: float = 0.0, glitch_width: float = 0.0,
                max_memory: Optional[float] = None) -> BusDecode:
    """Reads and decodes a capture file (CSV, sigrok ``.sr``, VCD) in one call, as
    ``korvel decode FILE`` does; a sigrok logic session is decoded piece by piece as it is read,
    the fast way for large files.

    :param scl, sda, time: the column or channel by name or 0-based index; None takes the usual
        choice. The result's ``chosen`` says which were taken and why.
    :param max_memory: bytes a capture that must be held whole (CSV, VCD, analog sigrok) may
        take; None for the library's 4 GiB, ``float("inf")`` for no limit.
    :raises FileNotFoundError: when there is no such file.
    :raises CaptureError: when the file cannot be read, with the reader's reason.
    """
    name = os.fspath(path)
    if not os.path.exists(name):
        raise FileNotFoundError(2, "no such capture file", name)
    lib = _decodelib.library()
    capture_options = _decodelib.capture_options(scl, sda, time)
    options = _options(bus_voltage, glitch_width)
    error = _decodelib.error_buffer()
    handle = ctypes.c_void_p()
    limit = _decodelib.memory_limit(max_memory)
    if limit is None:
        code = lib.korvel_decode_file(_decodelib.path_argument(name), ctypes.byref(capture_options),
                                      ctypes.byref(options), ctypes.byref(handle), error,
                                      len(error))
    else:
        code = lib.korvel_decode_file_limited(_decodelib.path_argument(name),
                                              ctypes.byref(capture_options), ctypes.byref(options),
                                              limit, ctypes.byref(handle), error, len(error))
    _decodelib.check(code, error, name)
    return BusDecode(lib, handle, name)


def decode_logic(samples: Any, sample_rate: float, *, scl_bit: int = 0, sda_bit: int = 1,
                 glitch_width: float = 0.0) -> BusDecode:
    """Decodes packed logic samples as a logic analyser records them: one row of ``unit_size``
    bytes per sample (a 1-D uint8 array is one byte per sample), bit k of a row is channel k.

    :param sample_rate: samples per second; the result's times are seconds.
    :param scl_bit, sda_bit: the channels of SCL and SDA.
    """
    array = np.asarray(samples)
    if array.dtype != np.uint8:
        raise TypeError(f"samples must be a uint8 array, not {array.dtype}")
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    if array.ndim != 2 or array.shape[1] == 0:
        raise ValueError(f"samples must be of shape (count,) or (count, unit_size), not {array.shape}")
    array = np.ascontiguousarray(array)
    unit_size = array.shape[1]
    bits = 8 * unit_size
    scl_bit = integer(scl_bit, "scl_bit", 0, bits - 1)
    sda_bit = integer(sda_bit, "sda_bit", 0, bits - 1)
    rate = positive(sample_rate, "sample_rate")
    lib = _decodelib.library()
    options = _options(0.0, glitch_width)
    error = _decodelib.error_buffer()
    handle = ctypes.c_void_p()
    _decodelib.check(lib.korvel_decode_logic(array.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)),
                                             array.shape[0], unit_size, scl_bit, sda_bit, rate,
                                             ctypes.byref(options), ctypes.byref(handle), error,
                                             len(error)), error)
    return BusDecode(lib, handle)

