"""korvel: drive the transceiver management-bus instruments from Python.

    import korvel
    with korvel.Analyzer("sfp", simulated=True) as sfp:
        print(sfp.ping().value)
        print(sfp.i2c_read(0xA0, 0, 16).value.hex())

    capture = korvel.read_csv("bus.csv")
    print(korvel.decode(capture.times, capture.scl, capture.sda).packet_text)
"""

from ._native import LibraryNotFound, find_library, load
from .analyzer import Analyzer, CaptureArray, Family, Reading, Status, TransferError
from .capture import Capture, CaptureError, plot, read_csv
from . import bus, sim
from .waveform import (
    DROPPED_EDGE_MARK,
    LOGIC_THRESHOLD,
    Decoded,
    Edges,
    Packet,
    clock_stretching,
    convert_ydata_to_binary,
    count_leading_times,
    decode,
    get_edges,
    get_packets,
    packet_text_length,
    parse_packet_text,
)

__all__ = [
    "Analyzer", "Capture", "CaptureArray", "CaptureError", "Decoded", "Edges", "Family",
    "LibraryNotFound", "Packet", "Reading", "Status", "TransferError", "DROPPED_EDGE_MARK",
    "LOGIC_THRESHOLD", "clock_stretching", "convert_ydata_to_binary", "count_leading_times",
    "decode", "find_library", "get_edges", "get_packets", "load", "packet_text_length",
    "parse_packet_text", "plot", "read_csv", "bus", "sim",
]
