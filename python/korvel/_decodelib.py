"""The decode library's C interface (include/korvel/decode.h and module.h) for ctypes: its
records and the types of every function the binding calls. A test compares both with the
headers."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Dict, NamedTuple, Optional

from . import _native
from .errors import CaptureError

_P = ctypes.c_void_p
_dp = ctypes.POINTER(ctypes.c_double)
_size = ctypes.c_size_t
_i64 = ctypes.c_int64
_int = ctypes.c_int
_char_p = ctypes.c_char_p


class CaptureOptions(ctypes.Structure):
    _fields_ = [("scl_name", ctypes.c_char_p), ("scl_index", ctypes.c_int),
                ("sda_name", ctypes.c_char_p), ("sda_index", ctypes.c_int),
                ("time_name", ctypes.c_char_p), ("time_index", ctypes.c_int)]


class CaptureInfo(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("sample_count", ctypes.c_uint64),
                ("sample_rate", ctypes.c_double), ("duration", ctypes.c_double),
                ("channel_count", ctypes.c_uint)]


class Source(ctypes.Structure):
    _fields_ = [("format", ctypes.c_char_p), ("scl_index", ctypes.c_int),
                ("scl_reason", ctypes.c_int), ("scl_name", ctypes.c_char_p),
                ("sda_index", ctypes.c_int), ("sda_reason", ctypes.c_int),
                ("sda_name", ctypes.c_char_p), ("time_index", ctypes.c_int),
                ("time_reason", ctypes.c_int), ("time_name", ctypes.c_char_p),
                ("times_in_samples", ctypes.c_int), ("channel_count", ctypes.c_uint)]


class DecodeOptions(ctypes.Structure):
    _fields_ = [("bus_voltage", ctypes.c_double), ("glitch_width", ctypes.c_double)]


class Segment(ctypes.Structure):
    _fields_ = [("start_time", ctypes.c_double), ("end_time", ctypes.c_double),
                ("repeated_start", ctypes.c_int), ("end", ctypes.c_int),
                ("has_address", ctypes.c_int), ("ten_bit", ctypes.c_int), ("read", ctypes.c_int),
                ("address", ctypes.c_uint), ("address_bytes", ctypes.c_uint),
                ("trailing_bits", ctypes.c_uint), ("byte_count", ctypes.c_size_t)]


class Byte(ctypes.Structure):
    _fields_ = [("time", ctypes.c_double), ("ack_time", ctypes.c_double),
                ("stretch", ctypes.c_double), ("value", ctypes.c_uint), ("ack", ctypes.c_int)]


class BusError(ctypes.Structure):
    _fields_ = [("time", ctypes.c_double), ("kind", ctypes.c_int), ("bits", ctypes.c_uint)]


class Timing(ctypes.Structure):
    _fields_ = [("scl_frequency", ctypes.c_double), ("nominal_low", ctypes.c_double),
                ("resolution", ctypes.c_double), ("compliant", ctypes.c_int * 3),
                ("violations_per_mode", ctypes.c_size_t * 3), ("violation_count", ctypes.c_size_t),
                ("stretch_count", ctypes.c_size_t)]


class Measurement(ctypes.Structure):
    _fields_ = [("count", ctypes.c_size_t), ("min", ctypes.c_double), ("max", ctypes.c_double),
                ("mean", ctypes.c_double), ("worst_time", ctypes.c_double),
                ("limit", ctypes.c_double * 3)]


class Violation(ctypes.Structure):
    _fields_ = [("parameter", ctypes.c_int), ("modes", ctypes.c_uint), ("time", ctypes.c_double),
                ("measured", ctypes.c_double), ("limit", ctypes.c_double * 3)]


class Stretch(ctypes.Structure):
    _fields_ = [("time", ctypes.c_double), ("duration", ctypes.c_double),
                ("segment", ctypes.c_size_t), ("byte", ctypes.c_size_t)]


class ModuleRead(ctypes.Structure):
    _fields_ = [("address", ctypes.c_uint8), ("bank", ctypes.c_uint8), ("page", ctypes.c_uint8),
                ("offset", ctypes.c_uint8), ("length", ctypes.c_uint16), ("select", ctypes.c_uint8)]


#: The C records as the header declares them, by their C names (for the header test).
RECORDS = {
    "korvel_decode_capture_options": CaptureOptions,
    "korvel_decode_capture_info": CaptureInfo,
    "korvel_decode_options": DecodeOptions,
    "korvel_decode_source": Source,
    "korvel_decode_segment": Segment,
    "korvel_decode_byte": Byte,
    "korvel_decode_bus_error": BusError,
    "korvel_decode_timing": Timing,
    "korvel_decode_measurement": Measurement,
    "korvel_decode_violation": Violation,
    "korvel_decode_stretch": Stretch,
    "korvel_module_read": ModuleRead,
}


def _ptr(record):
    return ctypes.POINTER(record)


#: Every decode-library function the binding calls, with its result and argument types.
FUNCTIONS = {
    "korvel_decode_capture_options_init": (None, [_ptr(CaptureOptions)]),
    "korvel_decode_open": (_int, [_char_p, _ptr(CaptureOptions), ctypes.POINTER(_P), _char_p,
                                  _size]),
    "korvel_decode_open_limited": (_int, [_char_p, _ptr(CaptureOptions), ctypes.c_uint64,
                                          ctypes.POINTER(_P), _char_p, _size]),
    "korvel_decode_capture_get_source": (_int, [_P, _ptr(Source)]),
    "korvel_decode_result_get_source": (_int, [_P, _ptr(Source)]),
    "korvel_decode_file_limited": (_int, [_char_p, _ptr(CaptureOptions), _ptr(DecodeOptions),
                                          ctypes.c_uint64, ctypes.POINTER(_P), _char_p, _size]),
    "korvel_decode_capture_free": (None, [_P]),
    "korvel_decode_capture_get_info": (_int, [_P, _ptr(CaptureInfo)]),
    "korvel_decode_capture_channel_name": (_char_p, [_P, ctypes.c_uint]),
    "korvel_decode_capture_get_samples": (_i64, [_P, ctypes.c_double, _dp, _dp, _dp, _size]),
    "korvel_decode_file": (_int, [_char_p, _ptr(CaptureOptions), _ptr(DecodeOptions),
                                  ctypes.POINTER(_P), _char_p, _size]),
    "korvel_decode_analog": (_int, [_dp, _dp, _dp, _size, _ptr(DecodeOptions), ctypes.POINTER(_P),
                                    _char_p, _size]),
    "korvel_decode_logic": (_int, [ctypes.POINTER(ctypes.c_uint8), _size, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_uint, ctypes.c_double,
                                   _ptr(DecodeOptions), ctypes.POINTER(_P), _char_p, _size]),
    "korvel_decode_result_free": (None, [_P]),
    "korvel_decode_segment_count": (_size, [_P]),
    "korvel_decode_start_count": (_size, [_P]),
    "korvel_decode_stop_count": (_size, [_P]),
    "korvel_decode_bus_error_name": (_char_p, [_int]),
    "korvel_decode_packet_text": (_size, [_P, _char_p, _size]),
    "korvel_decode_get_timing": (_int, [_P, _ptr(Timing)]),
    "korvel_decode_get_measurement": (_int, [_P, _int, _ptr(Measurement)]),
    "korvel_decode_parameter_name": (_char_p, [_int]),
    "korvel_decode_mode_name": (_char_p, [_int]),
    "korvel_decode_copy_segments": (_i64, [_P, _ptr(Segment), _size]),
    "korvel_decode_byte_total": (_size, [_P]),
    "korvel_decode_copy_bytes": (_i64, [_P, _ptr(Byte), _size]),
    "korvel_decode_copy_bus_errors": (_i64, [_P, _ptr(BusError), _size]),
    "korvel_decode_copy_violations": (_i64, [_P, _ptr(Violation), _size]),
    "korvel_decode_copy_stretches": (_i64, [_P, _ptr(Stretch), _size]),
    "korvel_decode_exported_text_length": (_i64, [_dp, _dp, _dp, ctypes.c_int32]),
    "korvel_decode_packets_text_length": (_i64, [_dp, ctypes.c_int32, _dp, ctypes.c_int32, _dp,
                                                 ctypes.c_int32]),
    # <korvel/module.h>
    "korvel_module_image_new": (_P, [_int]),
    "korvel_module_image_free": (None, [_P]),
    "korvel_module_image_add": (_int, [_P, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.POINTER(ctypes.c_uint8), _size]),
    "korvel_module_image_mark_unavailable": (_int, [_P, ctypes.c_uint, ctypes.c_uint,
                                                    ctypes.c_uint, ctypes.c_uint, _size]),
    "korvel_module_next_read": (_int, [_P, _ptr(ModuleRead)]),
    "korvel_module_describe": (_i64, [_P, _int, ctypes.c_uint, _char_p, _size]),
}

ERROR_SIZE = 512

_lib: Optional[ctypes.CDLL] = None
_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The decode library, loaded once with every function above declared."""
    global _lib
    with _lock:
        if _lib is None:
            _lib = _native.declare(_native.load_kind("decode"), FUNCTIONS)
        return _lib


def error_buffer() -> ctypes.Array:
    return ctypes.create_string_buffer(ERROR_SIZE)


TOO_LARGE = -4
_NO_LIMIT = 2**64 - 1
_REASONS = {0: "none", 1: "by name", 2: "by index", 3: "by its name's form", 4: "guessed"}


def check(code: int, error: ctypes.Array, context: str = "") -> None:
    """Raises CaptureError (MemoryError when out of memory) for a code other than 0."""
    if code == 0:
        return
    text = error.value.decode("utf-8", errors="replace")
    if code == -3:
        raise MemoryError(text or "the decode library ran out of memory")
    message = text or f"the decode library failed (code {code})"
    if context and context not in message:
        message = f"{context}: {message}"
    if code == TOO_LARGE and "max_memory" not in message:
        message += " (max_memory= raises the limit)"
    raise CaptureError(message)


def memory_limit(max_memory) -> Optional[int]:
    """The library's limit for ``max_memory`` (bytes, or None for the library's default; ``float
    ("inf")`` for none)."""
    if max_memory is None:
        return None
    if max_memory == float("inf"):
        return _NO_LIMIT
    from ._checks import integer

    return integer(max_memory, "max_memory", 0, _NO_LIMIT)


class Channel(NamedTuple):
    """A channel the reader took: its index and name in the file, and why it was taken ("by
    name", "by index", "by its name's form" or "guessed")."""

    index: int
    name: str
    reason: str


def channels(source: Source) -> Dict[str, Channel]:
    """The channels of a source record, by role ("scl", "sda" and, for CSV, "time")."""
    out = {}
    for role in ("scl", "sda", "time"):
        reason = getattr(source, f"{role}_reason")
        if reason:
            name = getattr(source, f"{role}_name") or b""
            out[role] = Channel(getattr(source, f"{role}_index"),
                                name.decode("utf-8", errors="replace"), _REASONS.get(reason, "?"))
    return out


def path_argument(path) -> bytes:
    """A file path as the decode library takes it, in the file system's encoding (os.fsencode)."""
    return os.fsencode(os.fspath(path))


def capture_options(scl, sda, time) -> CaptureOptions:
    """Column or channel choices (a name, a 0-based index, or None for the usual choice)."""
    options = CaptureOptions()
    library().korvel_decode_capture_options_init(ctypes.byref(options))
    keep = []
    for role, value in (("scl", scl), ("sda", sda), ("time", time)):
        if value is None:
            continue
        if isinstance(value, str):
            encoded = value.encode("utf-8")
            keep.append(encoded)
            setattr(options, f"{role}_name", encoded)
        else:
            from ._checks import integer

            setattr(options, f"{role}_index", integer(value, role, 0, 2**31 - 1))
    options._keep = keep  # the names must outlive the call
    return options
