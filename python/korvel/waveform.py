"""The driver library's exported waveform chain on NumPy arrays, with every output sized exactly.

:func:`decode_exported` gives what ``I2C_GetPacket_Direct`` gives for a capture (and
``korvel decode --exports`` prints): it runs the same three steps the export runs, through the
exports, with the packet text sized to its exact length by the decode library. The step functions
(:func:`get_edges`, :func:`convert_ydata_to_binary`, :func:`get_packets`, :func:`clock_stretching`)
are the exports themselves, with their output arrays sized before the call, since the library is
told no output size: edge extraction writes at most one entry per sample into each array, level-to-
bit conversion one bit per edge, packet decoding one window start per STOP and a text whose length
:func:`packet_text_length` gives.
"""

from __future__ import annotations

import ctypes
import threading
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any, List, Optional, Tuple

import numpy as np

from . import _decodelib, _native
from .bus import _sample_arrays
from .errors import LibraryNotFound
from .packets import Packet, parse_packet_text

__all__ = ["LOGIC_THRESHOLD", "DROPPED_EDGE_MARK", "Edges", "ExportedDecode", "Decoded",
           "decode_exported", "get_edges", "convert_ydata_to_binary", "get_packets",
           "clock_stretching", "count_leading_times", "packet_text_length", "positive_time_shift"]

#: The level that tells low (strictly below) from high (strictly above), in volts.
LOGIC_THRESHOLD = 2.4
#: What I2C_ConvertYdataToBinary writes into the edge times in place of each edge it drops.
DROPPED_EDGE_MARK = -1.0
_INT32_MAX = 2**31 - 1


def _f64(values: Any) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float64)


def _i32(values: Any) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.int32)


def _dp(a: np.ndarray):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def _ip(a: np.ndarray):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_int32))


class _Engine:
    """An analyzer handle used only for the waveform exports, which need no instrument. The
    driver library serves, or the simulated bench's when the driver library cannot load (as the
    tool does); the functions are the same in both."""

    def __init__(self) -> None:
        try:
            self.lib = _native.load(simulated=False)
        except OSError:
            self.lib = _native.load(simulated=True)
        self.handle = self.lib.CreateAnalyzerWrapper(0)
        if not self.handle:
            raise MemoryError("CreateAnalyzerWrapper refused a waveform handle")


_engine: Optional[_Engine] = None
_engine_lock = threading.Lock()


def _get_engine() -> _Engine:
    global _engine
    with _engine_lock:
        if _engine is None:
            _engine = _Engine()
        return _engine


def _count(values: Any, name: str) -> int:
    n = len(values)
    if n > _INT32_MAX:
        raise ValueError(f"{name} holds {n} samples; the exported chain takes at most {_INT32_MAX}")
    return n


def count_leading_times(array: Any, bound: int) -> int:
    """The START or STOP count of ``I2C_GetPacket_Direct``: the leading entries of a zero-filled
    array, where an entry counts when it or the one after it is above zero, scanning at most
    ``bound`` (the edge count) entries."""
    a = np.asarray(array, dtype=np.float64)
    m = max(0, min(int(bound), len(a)))
    # The count ends soon after the last entry written, far before the bound on real captures:
    # look at growing windows rather than at every entry up to the bound.
    start, window = 0, 1024
    while start < m:
        end = min(m, start + window)
        ahead = a[start:min(end + 1, len(a))] > 0
        if len(ahead) < end - start + 1:
            ahead = np.append(ahead, False)  # nothing after the array's last entry
        stops = np.flatnonzero(~(ahead[:-1] | ahead[1:]))
        if len(stops):
            return start + int(stops[0])
        start, window = end, window * 4
    return m


def positive_time_shift(times: Any) -> float:
    """What ``korvel decode --exports`` adds to a capture's times so that none is at or below
    zero, which the exported chain reads as "no entry": 0 when every time is above zero, else the
    distance of the earliest time below zero plus one sample interval (the first rise between
    neighbouring times; 1 when there is none)."""
    t = np.asarray(times, dtype=np.float64)
    if len(t) == 0:
        return 0.0
    first = float(t.min())  # one pass; NaN only when some time is NaN
    if first != first:
        if np.isnan(t).all():
            return 0.0
        first = float(np.nanmin(t))
    if first > 0:
        return 0.0
    step = 1.0
    for end in (min(len(t), 1 << 16), len(t)):
        rises = np.diff(t[:end])
        found = np.flatnonzero(rises > 0)
        if len(found):
            step = float(rises[found[0]])
            break
    return step - first


@dataclass
class Edges:
    """The output of ``I2C_Get_Edges``.

    ``start_times`` and ``stop_times`` hold the entries ``I2C_GetPacket_Direct`` counts; the
    ``raw_`` arrays are the whole zero-filled arrays, as the next steps take them.
    """

    edge_times: np.ndarray
    edge_levels: np.ndarray
    start_times: np.ndarray
    stop_times: np.ndarray
    raw_start_times: np.ndarray = field(repr=False)
    raw_stop_times: np.ndarray = field(repr=False)


def get_edges(times: Any, scl: Any, sda: Any) -> Edges:
    """``I2C_Get_Edges``: the SCL rising edges with the SDA level at each, and the START and
    STOP times, from sample times with SCL and SDA volts (three arrays of equal length)."""
    t, c, d = _sample_arrays(times, scl, sda)
    n = _count(t, "times")
    size = max(n, 1)
    starts, stops = np.zeros(size), np.zeros(size)
    edges, levels = np.zeros(size), np.zeros(size)
    count = ctypes.c_int32(0)
    e = _get_engine()
    if e.lib.I2C_Get_Edges(e.handle, _dp(t), _dp(c), _dp(d), n, _dp(starts), _dp(stops),
                           _dp(edges), _dp(levels), ctypes.byref(count)) != 1:
        raise MemoryError("I2C_Get_Edges failed")
    k = count.value
    return Edges(edges[:k].copy(), levels[:k].copy(), starts[:count_leading_times(starts, k)].copy(),
                 stops[:count_leading_times(stops, k)].copy(), starts, stops)


def convert_ydata_to_binary(edge_times: Any, start_times: Any, edge_levels: Any,
                            start_count: Optional[int] = None,
                            threshold: float = LOGIC_THRESHOLD) -> Tuple[np.ndarray, np.ndarray]:
    """``I2C_ConvertYdataToBinary``: returns the edge times with ``DROPPED_EDGE_MARK`` in place of
    each dropped edge (a new array; the input is left as it was) and the bits of the kept
    edges."""
    edges = _f64(edge_times).copy()
    levels = _f64(edge_levels)
    starts = _f64(start_times)
    n = min(len(edges), len(levels))
    sc = len(starts) if start_count is None else max(0, min(int(start_count), len(starts)))
    bits = np.zeros(max(n, 1), dtype=np.int32)
    count = ctypes.c_int32(n)
    e = _get_engine()
    if e.lib.I2C_ConvertYdataToBinary(e.handle, _dp(edges if n else np.zeros(1)),
                                      _dp(starts if len(starts) else np.zeros(1)),
                                      _dp(levels if n else np.zeros(1)), ctypes.byref(count), sc,
                                      float(threshold), _ip(bits)) != 1:
        raise MemoryError("I2C_ConvertYdataToBinary failed")
    kept = n - int(np.count_nonzero(edges[:n] == DROPPED_EDGE_MARK)) if n else 0
    return edges[:n], bits[:max(kept, 0)].copy()


def packet_text_length(start_times: Any, start_count: int, stop_times: Any, stop_count: int,
                       edge_times: Any, edge_count: int) -> int:
    """The exact size of the packet text (terminator included) that ``I2C_Get_Packets`` writes
    for these arguments, from the decode library."""
    starts = _f64(start_times) if len(start_times) else np.zeros(1)
    stops = _f64(stop_times) if len(stop_times) else np.zeros(1)
    edges = _f64(edge_times) if len(edge_times) else np.zeros(1)
    sc = max(0, min(int(start_count), len(start_times)))
    pc = max(0, min(int(stop_count), len(stop_times)))
    ec = max(0, min(int(edge_count), len(edge_times)))
    length = _decodelib.library().korvel_decode_packets_text_length(_dp(starts), sc, _dp(stops), pc,
                                                                    _dp(edges), ec)
    if length < 0:
        raise MemoryError(f"the decode library could not size the packet text (code {length})")
    return int(length) + 1


def get_packets(start_times: Any, stop_times: Any, edge_times: Any, edge_bits: Any,
                start_count: Optional[int] = None, stop_count: Optional[int] = None,
                edge_count: Optional[int] = None) -> Tuple[str, np.ndarray]:
    """``I2C_Get_Packets``: (packet text, window start time of each STOP). The counts default to
    the lengths of the arrays and are bounded by them."""
    starts = _f64(start_times) if len(start_times) else np.zeros(1)
    stops = _f64(stop_times) if len(stop_times) else np.zeros(1)
    edges = _f64(edge_times) if len(edge_times) else np.zeros(1)
    sc = len(start_times) if start_count is None else max(0, min(int(start_count), len(start_times)))
    pc = len(stop_times) if stop_count is None else max(0, min(int(stop_count), len(stop_times)))
    ec = len(edge_times) if edge_count is None else max(0, min(int(edge_count), len(edge_times)))
    # Packet decoding reads one bit per kept edge, and one past the last after two neighbouring
    # dropped edges: bits beyond those given read as zero, never past the array.
    given = _i32(edge_bits)
    bits = np.zeros(max(ec, len(given)) + 1, dtype=np.int32)
    bits[:len(given)] = given
    size = packet_text_length(starts, sc, stops, pc, edges, ec)
    text = ctypes.create_string_buffer(size)
    window_starts = np.zeros(max(pc, 1))
    e = _get_engine()
    if e.lib.I2C_Get_Packets(e.handle, _dp(starts), sc, _dp(stops), pc, _dp(edges), _ip(bits), ec,
                             text, _dp(window_starts)) != 1:
        raise MemoryError("I2C_Get_Packets failed")
    return text.value.decode("ascii"), window_starts[:pc].copy()


def clock_stretching(clock_period: float, start_times: Any, stop_times: Any, edge_times: Any,
                     start_count: Optional[int] = None,
                     stop_count: Optional[int] = None) -> np.ndarray:
    """``I2C_ClockStretching``: by how much the clock is stretched beyond ``clock_period`` at each
    byte boundary of every packet, in the unit of the times."""
    starts = _f64(start_times) if len(start_times) else np.zeros(1)
    stops = _f64(stop_times) if len(stop_times) else np.zeros(1)
    edges = _f64(edge_times) if len(edge_times) else np.zeros(1)
    sc = len(start_times) if start_count is None else max(0, min(int(start_count), len(start_times)))
    pc = len(stop_times) if stop_count is None else max(0, min(int(stop_count), len(stop_times)))
    ec = _count(edge_times, "edge_times")
    # A window of n edges yields at most (n - 1) / 9 values, and each STOP closes a window.
    out = np.zeros(pc * max((ec - 1) // 9, 0) + 1)
    e = _get_engine()
    if e.lib.I2C_ClockStretching(e.handle, float(clock_period), _dp(starts), sc, _dp(stops), pc,
                                 _dp(edges), ec, _dp(out)) != 1:
        raise MemoryError("I2C_ClockStretching failed")
    written = np.flatnonzero(out <= 0)
    return out[:written[0] if len(written) else len(out)].copy()


@dataclass
class ExportedDecode:
    """What the exported chain (``I2C_GetPacket_Direct``) gives for one capture.

    Times are those of the capture: when its times had to be shifted above zero for the chain
    (``time_shift``), they are shifted back here, as ``korvel decode --exports`` prints them.

    :ivar edge_times: every SCL rising edge, with ``DROPPED_EDGE_MARK`` (-1.0) where level-to-bit
        conversion dropped one (the last edge before each START).
    :ivar edge_bits: the bit of each kept edge.
    :ivar start_times, stop_times: the START and STOP times the chain counted.
    :ivar packet_start_times: where each STOP's window starts.
    :ivar packet_text: the text ``I2C_GetPacket_Direct`` writes, one packet per STOP.
    :ivar result: what the chain returned (1).
    """

    edge_times: np.ndarray
    edge_bits: np.ndarray
    start_times: np.ndarray
    stop_times: np.ndarray
    packet_start_times: np.ndarray
    packet_text: str
    result: int = 1
    time_shift: float = 0.0

    @cached_property
    def packets(self) -> List[Packet]:
        """The packets of :attr:`packet_text` (a packet's repeated STARTs stay inside it)."""
        return parse_packet_text(self.packet_text)


#: The former name of :class:`ExportedDecode`.
Decoded = ExportedDecode


def decode_exported(capture: Any, scl: Any = None, sda: Any = None) -> ExportedDecode:
    """Runs the driver library's exported chain on a capture, as ``I2C_GetPacket_Direct`` does
    and ``korvel decode --exports`` prints it: edge extraction, level-to-bit conversion at
    ``LOGIC_THRESHOLD`` and packet decoding.

    ``decode_exported(capture)`` takes a :class:`korvel.Capture`; ``decode_exported(times, scl,
    sda)`` three arrays of equal length (times in any unit, volts). Captures whose times reach
    zero or below are shifted above zero first, as the tool does, and the times reported are
    shifted back. The arrays are used as they are when they are contiguous float64; only the
    shifted times are a copy.

    :raises MemoryError: when the library ran out of memory (result 0).
    """
    t, c, d = _sample_arrays(capture, scl, sda)
    _count(t, "times")
    try:
        length_of = _decodelib.library().korvel_decode_packets_text_length
    except OSError as error:
        raise LibraryNotFound(f"the exported chain sizes its text with the decode library: {error}"
                              ) from error
    if len(t) >= _CHECK_BESIDE and t[0] > 0:
        # Whether any time is at or below zero takes a pass over every time, which the chain
        # itself reads only where the lines change: on large captures the pass runs on a
        # thread of its own beside the chain, which runs on the times as they are, and again
        # on shifted times only when the pass finds one at or below zero.
        lowest: List[float] = []
        check = threading.Thread(target=lambda: lowest.append(float(t.min())), daemon=True)
        check.start()
        try:
            result = _chain(t, c, d, 0.0, length_of)
        finally:
            check.join()
        if lowest and lowest[0] > 0:
            return result
    shift = positive_time_shift(t)
    return _chain(t + shift if shift else t, c, d, shift, length_of)


# Below this many samples a thread costs more than the pass it would hide.
_CHECK_BESIDE = 1 << 22


def text_size_from_counts(starts: np.ndarray, stops: np.ndarray,
                          edges: np.ndarray) -> Optional[int]:
    """The packet text's size from the counts where it is safe: when the START, STOP and edge
    times (before level-to-bit conversion marks any) are in capture order and at most one STOP
    lies at or after the last START, every window starts after the STOP before it, so no edge
    lies in two windows, and 5 * (edges / 9) + STOPs + 1 bytes are enough, about the text's own
    size. None elsewhere, where windows may overlap and only the decode library's exact length
    is safe."""
    ordered = all(len(a) < 2 or bool(np.all(a[1:] >= a[:-1])) for a in (starts, stops, edges))
    if not ordered:
        return None
    after_last = len(stops) - int(np.searchsorted(stops, starts[-1], "left")) if len(starts) else \
        len(stops)
    if after_last > 1:
        return None
    return 5 * (len(edges) // 9) + len(stops) + 1


def _chain(t: np.ndarray, c: np.ndarray, d: np.ndarray, shift: float, length_of) -> ExportedDecode:
    """I2C_GetPacket_Direct's three steps on times already above zero (``shift`` added)."""
    n = len(t)
    e = _get_engine()
    size = max(n, 1)
    # The chain's arrays hold one entry per sample; the START and STOP arrays start zeroed, the
    # others are written before they are read. Pages that are never written cost no memory, so
    # the results below are views into them rather than copies.
    starts, stops = np.zeros((2, size))
    edges, levels = np.empty((2, size))
    count = ctypes.c_int32(0)
    e.lib.I2C_Get_Edges(e.handle, _dp(t), _dp(c), _dp(d), n, _dp(starts), _dp(stops), _dp(edges),
                        _dp(levels), ctypes.byref(count))
    k = count.value
    if not 0 <= k <= n:
        raise MemoryError(f"I2C_Get_Edges reported {k} edges for {n} samples")
    sc = count_leading_times(starts, k)
    pc = count_leading_times(stops, k)
    size = text_size_from_counts(starts[:sc], stops[:pc], edges[:k])  # before the marks
    bits = np.zeros(k + 1, dtype=np.int32)  # zeroed, as I2C_GetPacket_Direct's own
    e.lib.I2C_ConvertYdataToBinary(e.handle, _dp(edges), _dp(starts), _dp(levels),
                                   ctypes.byref(count), sc, LOGIC_THRESHOLD, _ip(bits))
    if size is None:
        length = length_of(_dp(starts), sc, _dp(stops), pc, _dp(edges), k)
        if length < 0:
            raise MemoryError(f"the decode library could not size the packet text (code {length})")
        size = int(length) + 1
    text = np.zeros(size, dtype=np.uint8)  # pages the text never reaches cost no memory
    windows = np.zeros(max(pc, 1))
    result = e.lib.I2C_Get_Packets(e.handle, _dp(starts), sc, _dp(stops), pc, _dp(edges), _ip(bits),
                                   k, text.ctypes.data_as(ctypes.c_char_p), _dp(windows))
    if result != 1:
        raise MemoryError("I2C_Get_Packets ran out of memory on the capture")
    packet_text = ctypes.string_at(text.ctypes.data).decode("ascii")
    if len(packet_text) >= size:
        raise RuntimeError(f"the packet text ran to {len(packet_text)} characters, sized {size}")
    edge_times = edges[:k]
    kept_bits = bits[:k - int(np.count_nonzero(edge_times == DROPPED_EDGE_MARK))]
    starts_out, stops_out, windows_out = starts[:sc], stops[:pc], windows[:pc]
    if shift:
        edge_times[edge_times != DROPPED_EDGE_MARK] -= shift
        starts_out -= shift
        stops_out -= shift
        windows_out -= shift
    return ExportedDecode(edge_times, kept_bits, starts_out, stops_out, windows_out, packet_text,
                          result, shift)
