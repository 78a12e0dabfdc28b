"""The bus decoder (korvel-decode): the bytes that crossed the bus, bus errors and the timing
report, from capture files or NumPy arrays.

Unlike the exported chain (`korvel.decode`), which keeps the library's exact packet rules, this
decoder follows repeated STARTs anywhere, extra clock pulses and captures cut mid-transaction.
"""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

import numpy as np

from . import _native

MODES = ("standard mode", "fast mode", "fast-mode plus")


class _CaptureOptions(ctypes.Structure):
    _fields_ = [("scl_name", ctypes.c_char_p), ("scl_index", ctypes.c_int), ("sda_name", ctypes.c_char_p),
                ("sda_index", ctypes.c_int), ("time_name", ctypes.c_char_p), ("time_index", ctypes.c_int)]


class _DecodeOptions(ctypes.Structure):
    _fields_ = [("bus_voltage", ctypes.c_double), ("glitch_width", ctypes.c_double)]


class _Segment(ctypes.Structure):
    _fields_ = [("start_time", ctypes.c_double), ("end_time", ctypes.c_double), ("repeated_start", ctypes.c_int),
                ("end", ctypes.c_int), ("has_address", ctypes.c_int), ("ten_bit", ctypes.c_int),
                ("read", ctypes.c_int), ("address", ctypes.c_uint), ("address_bytes", ctypes.c_uint),
                ("trailing_bits", ctypes.c_uint), ("byte_count", ctypes.c_size_t)]


class _Byte(ctypes.Structure):
    _fields_ = [("time", ctypes.c_double), ("ack_time", ctypes.c_double), ("stretch", ctypes.c_double),
                ("value", ctypes.c_uint), ("ack", ctypes.c_int)]


class _BusError(ctypes.Structure):
    _fields_ = [("time", ctypes.c_double), ("kind", ctypes.c_int), ("bits", ctypes.c_uint)]


class _Timing(ctypes.Structure):
    _fields_ = [("scl_frequency", ctypes.c_double), ("nominal_low", ctypes.c_double),
                ("resolution", ctypes.c_double), ("compliant", ctypes.c_int * 3),
                ("violations_per_mode", ctypes.c_size_t * 3), ("violation_count", ctypes.c_size_t),
                ("stretch_count", ctypes.c_size_t)]


class _Violation(ctypes.Structure):
    _fields_ = [("parameter", ctypes.c_int), ("modes", ctypes.c_uint), ("time", ctypes.c_double),
                ("measured", ctypes.c_double), ("limit", ctypes.c_double * 3)]


class _CaptureInfo(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("sample_count", ctypes.c_uint64), ("sample_rate", ctypes.c_double),
                ("duration", ctypes.c_double), ("channel_count", ctypes.c_uint)]


_P = ctypes.c_void_p
_ERR = ctypes.c_char_p
_SIGNATURES = {
    "korvel_decode_capture_options_init": (None, [ctypes.POINTER(_CaptureOptions)]),
    "korvel_decode_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(_CaptureOptions), ctypes.POINTER(_P), _ERR, ctypes.c_size_t]),
    "korvel_decode_capture_free": (None, [_P]),
    "korvel_decode_capture_get_info": (ctypes.c_int, [_P, ctypes.POINTER(_CaptureInfo)]),
    "korvel_decode_capture_get_samples": (ctypes.c_int64, [_P, ctypes.c_double, ctypes.POINTER(ctypes.c_double),
                                                           ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double), ctypes.c_size_t]),
    "korvel_decode_file": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(_CaptureOptions), ctypes.POINTER(_DecodeOptions),
                                          ctypes.POINTER(_P), _ERR, ctypes.c_size_t]),
    "korvel_decode_analog": (ctypes.c_int, [ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                                            ctypes.POINTER(ctypes.c_double), ctypes.c_size_t, ctypes.POINTER(_DecodeOptions),
                                            ctypes.POINTER(_P), _ERR, ctypes.c_size_t]),
    "korvel_decode_logic": (ctypes.c_int, [ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t, ctypes.c_uint, ctypes.c_uint,
                                           ctypes.c_uint, ctypes.c_double, ctypes.POINTER(_DecodeOptions),
                                           ctypes.POINTER(_P), _ERR, ctypes.c_size_t]),
    "korvel_decode_result_free": (None, [_P]),
    "korvel_decode_segment_count": (ctypes.c_size_t, [_P]),
    "korvel_decode_get_segment": (ctypes.c_int, [_P, ctypes.c_size_t, ctypes.POINTER(_Segment)]),
    "korvel_decode_get_byte": (ctypes.c_int, [_P, ctypes.c_size_t, ctypes.c_size_t, ctypes.POINTER(_Byte)]),
    "korvel_decode_start_count": (ctypes.c_size_t, [_P]),
    "korvel_decode_stop_count": (ctypes.c_size_t, [_P]),
    "korvel_decode_bus_error_count": (ctypes.c_size_t, [_P]),
    "korvel_decode_get_bus_error": (ctypes.c_int, [_P, ctypes.c_size_t, ctypes.POINTER(_BusError)]),
    "korvel_decode_bus_error_name": (ctypes.c_char_p, [ctypes.c_int]),
    "korvel_decode_packet_text": (ctypes.c_size_t, [_P, ctypes.c_char_p, ctypes.c_size_t]),
    "korvel_decode_get_timing": (ctypes.c_int, [_P, ctypes.POINTER(_Timing)]),
    "korvel_decode_get_violation": (ctypes.c_int, [_P, ctypes.c_size_t, ctypes.POINTER(_Violation)]),
    "korvel_decode_parameter_name": (ctypes.c_char_p, [ctypes.c_int]),
    "korvel_decode_exported_text_length": (ctypes.c_int64, [ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                                                            ctypes.POINTER(ctypes.c_double), ctypes.c_int32]),
}

_lib = None


def _library():
    global _lib
    if _lib is None:
        lib = ctypes.CDLL(_native.find_library("decode"))
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype, function.argtypes = restype, argtypes
        _lib = lib
    return _lib


class DecodeError(ValueError):
    """A capture the decoder cannot read or decode, with the reason in one line."""


@dataclass(frozen=True)
class Byte:
    value: int
    ack: bool
    time: float
    stretch: float


@dataclass
class Segment:
    """A START (or repeated START) up to the next START or STOP."""

    start_time: float
    end_time: float
    repeated_start: bool
    ended_by: str  # "stop", "repeated start" or "capture end"
    address: Optional[int]
    ten_bit: bool
    read: Optional[bool]
    data: List[Byte] = field(default_factory=list)


@dataclass(frozen=True)
class Violation:
    parameter: str
    time: float
    measured: float
    modes: Tuple[str, ...]


@dataclass
class BusDecode:
    segments: List[Segment]
    packet_text: str
    start_count: int
    stop_count: int
    bus_errors: List[Tuple[float, str]]
    scl_frequency: float
    compliant: dict
    violations: List[Violation]


def _check(code: int, error: ctypes.Array) -> None:
    if code != 0:
        raise DecodeError(error.value.decode(errors="replace") or f"korvel-decode failed ({code})")


def _collect(lib, handle) -> BusDecode:
    try:
        segments = []
        for i in range(lib.korvel_decode_segment_count(handle)):
            s = _Segment()
            lib.korvel_decode_get_segment(handle, i, ctypes.byref(s))
            data = []
            for k in range(s.byte_count):
                b = _Byte()
                lib.korvel_decode_get_byte(handle, i, k, ctypes.byref(b))
                data.append(Byte(b.value, bool(b.ack), b.time, b.stretch))
            segments.append(Segment(s.start_time, s.end_time, bool(s.repeated_start),
                                    ("stop", "repeated start", "capture end")[s.end],
                                    s.address if s.has_address else None, bool(s.ten_bit),
                                    bool(s.read) if s.has_address else None, data))
        size = lib.korvel_decode_packet_text(handle, None, 0)
        text = ctypes.create_string_buffer(size + 1)
        lib.korvel_decode_packet_text(handle, text, size + 1)
        errors = []
        for i in range(lib.korvel_decode_bus_error_count(handle)):
            e = _BusError()
            lib.korvel_decode_get_bus_error(handle, i, ctypes.byref(e))
            errors.append((e.time, lib.korvel_decode_bus_error_name(e.kind).decode()))
        timing = _Timing()
        lib.korvel_decode_get_timing(handle, ctypes.byref(timing))
        violations = []
        for i in range(timing.violation_count):
            v = _Violation()
            lib.korvel_decode_get_violation(handle, i, ctypes.byref(v))
            violations.append(Violation(lib.korvel_decode_parameter_name(v.parameter).decode(), v.time, v.measured,
                                        tuple(m for bit, m in enumerate(MODES) if v.modes & (1 << bit))))
        return BusDecode(segments, text.value.decode(), lib.korvel_decode_start_count(handle),
                         lib.korvel_decode_stop_count(handle), errors, timing.scl_frequency,
                         {m: bool(timing.compliant[i]) for i, m in enumerate(MODES)}, violations)
    finally:
        lib.korvel_decode_result_free(handle)


def decode_file(path: str, bus_voltage: float = 0.0, glitch_width: float = 0.0) -> BusDecode:
    """Decodes a capture file (CSV, sigrok .sr, VCD)."""
    lib = _library()
    error = ctypes.create_string_buffer(512)
    handle = _P()
    options = _DecodeOptions(bus_voltage, glitch_width)
    _check(lib.korvel_decode_file(os.fsencode(path), None, ctypes.byref(options), ctypes.byref(handle), error, 512), error)
    return _collect(lib, handle)


def decode_bus(times, scl, sda, bus_voltage: float = 0.0, glitch_width: float = 0.0) -> BusDecode:
    """Decodes analog samples (times and volts) with hysteresis and a glitch filter."""
    lib = _library()
    t, c, d = (np.ascontiguousarray(a, dtype=np.float64) for a in (times, scl, sda))
    n = min(len(t), len(c), len(d))
    error = ctypes.create_string_buffer(512)
    handle = _P()
    options = _DecodeOptions(bus_voltage, glitch_width)
    ptr = lambda a: a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))  # noqa: E731
    _check(lib.korvel_decode_analog(ptr(t), ptr(c), ptr(d), n, ctypes.byref(options), ctypes.byref(handle), error, 512), error)
    return _collect(lib, handle)


def read_capture(path: str, high_volts: float = 3.3):
    """Any capture file the tool reads (CSV, .sr, VCD) as times and volts."""
    from .capture import Capture

    lib = _library()
    error = ctypes.create_string_buffer(512)
    handle = _P()
    _check(lib.korvel_decode_open(os.fsencode(path), None, ctypes.byref(handle), error, 512), error)
    try:
        count = lib.korvel_decode_capture_get_samples(handle, high_volts, None, None, None, 0)
        if count < 0:
            raise DecodeError(f"{path}: cannot turn the capture into samples")
        arrays = [np.zeros(max(count, 1)) for _ in range(3)]
        ptrs = [a.ctypes.data_as(ctypes.POINTER(ctypes.c_double)) for a in arrays]
        lib.korvel_decode_capture_get_samples(handle, high_volts, *ptrs, count)
        return Capture(arrays[0][:count], arrays[1][:count], arrays[2][:count])
    finally:
        lib.korvel_decode_capture_free(handle)
