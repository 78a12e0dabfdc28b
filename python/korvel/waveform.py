"""The library's waveform analysis on NumPy arrays, with every output buffer sized exactly.

The library is told no output size, so the binding computes each bound before the call: edge
extraction writes at most sampleCount entries per array; level-to-bit conversion at most
edgeCount bits; packet decoding writes stopCount window starts and a text whose exact length
follows from the window rule (each STOP closes a window; edges strictly between its start and
the STOP make its bytes), which `packet_text_length` computes without decoding.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

import numpy as np

from . import _native

LOGIC_THRESHOLD = 2.4
DROPPED_EDGE_MARK = -1.0


def _f64(values) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float64)


def _i32(values) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.int32)


def _dp(a: np.ndarray):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def _ip(a: np.ndarray):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_int32))


class _Engine:
    """An analyzer handle used only for waveform calls (they need no instrument)."""

    def __init__(self, simulated: bool = True):
        self.lib = _native.load(simulated=simulated)
        self.handle = self.lib.CreateAnalyzerWrapper(0)

    def __del__(self):
        try:
            self.lib.DestroyAnalyzerWrapper(self.handle)
        except Exception:
            pass


_engine: Optional[_Engine] = None


def _get_engine() -> _Engine:
    global _engine
    if _engine is None:
        try:
            _engine = _Engine(simulated=True)
        except _native.LibraryNotFound:
            _engine = _Engine(simulated=False)
    return _engine


@dataclass
class Edges:
    edge_times: np.ndarray
    edge_levels: np.ndarray
    start_times: np.ndarray  # the START times found (leading entries of the zero-filled array)
    stop_times: np.ndarray
    raw_start_times: np.ndarray = field(repr=False)  # the whole zero-filled arrays
    raw_stop_times: np.ndarray = field(repr=False)


def get_edges(times, scl, sda) -> Edges:
    """I2C_Get_Edges: SCL rising edges with the SDA level, START and STOP times."""
    t, c, d = _f64(times), _f64(scl), _f64(sda)
    n = min(len(t), len(c), len(d))
    size = max(n, 1)
    starts, stops = np.zeros(size), np.zeros(size)
    edges, levels = np.zeros(size), np.zeros(size)
    count = ctypes.c_int32(0)
    e = _get_engine()
    if e.lib.I2C_Get_Edges(e.handle, _dp(t), _dp(c), _dp(d), n, _dp(starts), _dp(stops), _dp(edges),
                           _dp(levels), ctypes.byref(count)) != 1:
        raise MemoryError("I2C_Get_Edges failed")
    k = count.value
    start_count = count_leading_times(starts, k)
    stop_count = count_leading_times(stops, k)
    return Edges(edges[:k].copy(), levels[:k].copy(), starts[:start_count].copy(),
                 stops[:stop_count].copy(), starts, stops)


def count_leading_times(array: np.ndarray, bound: int) -> int:
    """The count scan of direct extraction over a zero-filled array, bounded by the edge count."""
    count = 0
    i = 0
    a = array
    while i < bound and i < len(a):
        if a[i] > 0:
            count += 1
        elif i + 1 < len(a) and a[i + 1] > 0:
            count += 1
        else:
            break
        i += 1
    return count


def convert_ydata_to_binary(edge_times, start_times, edge_levels, start_count: Optional[int] = None,
                            threshold: float = LOGIC_THRESHOLD) -> Tuple[np.ndarray, np.ndarray]:
    """I2C_ConvertYdataToBinary: returns (marked edge times, bits of the kept edges)."""
    edges = _f64(edge_times).copy()
    levels = _f64(edge_levels)
    starts = _f64(start_times)
    n = min(len(edges), len(levels))
    sc = len(starts) if start_count is None else min(start_count, len(starts))
    bits = np.zeros(max(n, 1), dtype=np.int32)
    count = ctypes.c_int32(n)
    e = _get_engine()
    starts_buffer = starts if len(starts) else np.zeros(1)
    if e.lib.I2C_ConvertYdataToBinary(e.handle, _dp(edges if n else np.zeros(1)), _dp(starts_buffer),
                                      _dp(levels if n else np.zeros(1)), ctypes.byref(count), sc,
                                      float(threshold), _ip(bits)) != 1:
        raise MemoryError("I2C_ConvertYdataToBinary failed")
    kept = n - int(np.count_nonzero(edges[:n] == DROPPED_EDGE_MARK)) if n else 0
    return edges[:n], bits[:max(kept, 0)].copy()


def _kept_edge_list(edge_times: np.ndarray, edge_count: int) -> np.ndarray:
    """The edge list packet decoding builds: a zero after the first entry ends it; an entry
    below zero is skipped and the next one taken whatever it holds."""
    out = []
    i = 0
    n = min(edge_count, len(edge_times))
    while i < n:
        value = edge_times[i]
        if i > 0 and value == 0.0:
            break
        if value < 0:
            i += 1
            if i >= n:
                break
        out.append(edge_times[i])
        i += 1
    return np.asarray(out, dtype=np.float64)


def packet_text_length(start_times, start_count: int, stop_times, stop_count: int,
                       edge_times, edge_count: int) -> int:
    """The exact length of the packet text (terminator included) that I2C_Get_Packets writes."""
    starts = _f64(start_times)
    stops = _f64(stop_times)
    kept = _kept_edge_list(_f64(edge_times), edge_count)
    if stop_count <= 0:
        return 1
    window_start = starts[0] if len(starts) else 0.0
    searched = starts[:max(start_count, 0)]
    with np.errstate(invalid="ignore"):
        ordered = bool(len(kept) == 0 or (not np.isnan(kept).any() and np.all(np.diff(kept) >= 0)))
    texts = 0
    length = 0
    for d in range(stop_count):
        stop = stops[d]
        if ordered:
            n = int(np.searchsorted(kept, stop, "left") - np.searchsorted(kept, window_start, "right"))
            n = max(n, 0) if not (np.isnan(stop) or np.isnan(window_start)) else 0
        else:
            n = int(np.count_nonzero((kept > window_start) & (kept < stop)))
        if n == 0:
            continue
        bytes_in_window = n // 9
        length += 5 * bytes_in_window - 1 if bytes_in_window else 0
        texts += 1
        later = np.nonzero(searched > stop)[0]
        if len(later):
            window_start = searched[later[0]]
    return length + max(texts - 1, 0) + 1


def get_packets(start_times, stop_times, edge_times, edge_bits, start_count: Optional[int] = None,
                stop_count: Optional[int] = None, edge_count: Optional[int] = None) -> Tuple[str, np.ndarray]:
    """I2C_Get_Packets: (packet text, window start times)."""
    starts = _f64(start_times) if len(start_times) else np.zeros(1)
    stops = _f64(stop_times) if len(stop_times) else np.zeros(1)
    edges = _f64(edge_times) if len(edge_times) else np.zeros(1)
    bits = _i32(edge_bits) if len(edge_bits) else np.zeros(1, dtype=np.int32)
    sc = len(start_times) if start_count is None else start_count
    pc = len(stop_times) if stop_count is None else stop_count
    ec = len(edge_times) if edge_count is None else edge_count
    kept = len(_kept_edge_list(edges, ec))
    if kept > len(bits):  # every kept edge reads a bit: never let the library read past them
        bits = np.concatenate([bits, np.zeros(kept - len(bits), dtype=np.int32)])
    size = packet_text_length(starts, sc, stops, pc, edges, ec)
    text = ctypes.create_string_buffer(size)
    window_starts = np.zeros(max(pc, 1))
    e = _get_engine()
    if e.lib.I2C_Get_Packets(e.handle, _dp(starts), sc, _dp(stops), pc, _dp(edges), _ip(bits), ec,
                             text, _dp(window_starts)) != 1:
        raise MemoryError("I2C_Get_Packets failed")
    return text.value.decode("ascii"), window_starts[:max(pc, 0)].copy()


def clock_stretching(clock_period: float, start_times, stop_times, edge_times,
                     start_count: Optional[int] = None, stop_count: Optional[int] = None) -> np.ndarray:
    """I2C_ClockStretching: the stretch beyond one clock period at each byte boundary."""
    starts = _f64(start_times) if len(start_times) else np.zeros(1)
    stops = _f64(stop_times) if len(stop_times) else np.zeros(1)
    edges = _f64(edge_times) if len(edge_times) else np.zeros(1)
    sc = len(start_times) if start_count is None else start_count
    pc = len(stop_times) if stop_count is None else stop_count
    ec = len(edge_times)
    # A window of n edges yields at most (n - 1) / 9 values; each STOP a window.
    bound = max(pc, 0) * max((ec - 1) // 9, 0) + 1
    out = np.zeros(bound)
    e = _get_engine()
    if e.lib.I2C_ClockStretching(e.handle, float(clock_period), _dp(starts), sc, _dp(stops), pc,
                                 _dp(edges), ec, _dp(out)) != 1:
        raise MemoryError("I2C_ClockStretching failed")
    written = np.nonzero(out <= 0)[0]
    return out[:written[0] if len(written) else len(out)].copy()


@dataclass(frozen=True)
class Packet:
    """One packet of the text: bytes with their acknowledge bits (0 = ACK)."""

    data: bytes
    acks: Tuple[int, ...]

    @property
    def address(self) -> Optional[int]:
        return self.data[0] >> 1 if self.data else None

    @property
    def is_read(self) -> Optional[bool]:
        return bool(self.data[0] & 1) if self.data else None


def parse_packet_text(text: str) -> List[Packet]:
    packets = []
    for chunk in text.split(",") if text else []:
        fields = chunk.split()
        data = bytes(int(fields[i], 16) for i in range(0, len(fields) - 1, 2))
        acks = tuple(int(fields[i]) for i in range(1, len(fields), 2))
        packets.append(Packet(data, acks))
    return packets


@dataclass
class Decoded:
    edge_times: np.ndarray
    start_times: np.ndarray
    stop_times: np.ndarray
    packet_text: str
    packets: List[Packet]
    result: int


def decode(times, scl, sda) -> Decoded:
    """I2C_GetPacket_Direct on one capture, with the packet text buffer sized exactly."""
    t, c, d = _f64(times), _f64(scl), _f64(sda)
    n = min(len(t), len(c), len(d))
    # The exact text length, from the same steps the library runs.
    steps = get_edges(t[:n], c[:n], d[:n])
    k = len(steps.edge_times)
    marked, _ = convert_ydata_to_binary(steps.edge_times, steps.raw_start_times, steps.edge_levels,
                                        start_count=len(steps.start_times))
    size = packet_text_length(steps.raw_start_times, len(steps.start_times), steps.raw_stop_times,
                              len(steps.stop_times), marked, k)
    size_arrays = max(n, 1)
    edges = np.zeros(size_arrays)
    starts = np.zeros(size_arrays)
    stops = np.zeros(size_arrays)
    edge_count, start_count, stop_count = ctypes.c_int32(0), ctypes.c_int32(0), ctypes.c_int32(0)
    text = ctypes.create_string_buffer(size)
    e = _get_engine()
    result = e.lib.I2C_GetPacket_Direct(e.handle, _dp(t), _dp(c), _dp(d), n, _dp(edges),
                                        ctypes.byref(edge_count), _dp(starts), ctypes.byref(start_count),
                                        _dp(stops), ctypes.byref(stop_count), text)
    packet_text = text.value.decode("ascii")
    return Decoded(edges[:edge_count.value].copy(), starts[:start_count.value].copy(),
                   stops[:stop_count.value].copy(), packet_text, parse_packet_text(packet_text), result)
