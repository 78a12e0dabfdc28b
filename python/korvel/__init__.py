"""korvel: drive the transceiver management-bus instruments and decode I2C captures from Python.

    import korvel

    with korvel.Analyzer("sfp", simulated=True) as sfp:     # opens on enter, closes on exit
        vendor = sfp.read(0xA0, 20, 16)                      # bytes; raises on a failed read
        sfp.sig_drive("TX_Disable", 1)                       # signals by name or index
        capture = sfp.i2c_monitor(20000)                     # times (s), scl and sda (V)

    result = korvel.decode(capture)                          # the bus decoder, as `korvel decode`
    print(result.packet_text, result.timing.scl_frequency)
    result = korvel.decode_file("session.sr")               # a capture file, piece by piece

The parts: :class:`Analyzer` (one instrument family), :func:`bench` (every family at once),
:func:`decode` / :func:`decode_file` (the bus decoder), :func:`decode_exported` (the driver
library's exported chain, ``I2C_GetPacket_Direct``), :func:`read_capture` (the tool's readers),
:func:`plot`, and :mod:`korvel.sim` (the simulated bench's control interface).
"""

from . import bus, families, module, sim, waveform
from ._native import find_library, load
from .analyzer import (BLOCK_SAMPLES, MAX_BUS_CAPTURE_SAMPLES, MAX_READ_LENGTH,
                       MAX_SHORT_CAPTURE_SAMPLES, Analyzer, Level, MasterConfig, SlaveConfig)
from .bench import Bench, bench
from .bus import BusDecode, decode, decode_file, decode_logic
from .capture import Capture, Trace, plot, read_capture, read_csv
from .errors import (CaptureError, LibraryNotFound, NoInstrument, ShortReply, Status,
                     TransferError)
from .families import Family, FamilyInfo
from .module import ModuleDescription
from .packets import Packet, parse_packet_text
from .waveform import (DROPPED_EDGE_MARK, LOGIC_THRESHOLD, Decoded, Edges, ExportedDecode,
                       clock_stretching, convert_ydata_to_binary, count_leading_times,
                       decode_exported, get_edges, get_packets, packet_text_length,
                       positive_time_shift)

__version__ = "0.1.0"

__all__ = [
    "Analyzer", "Bench", "BusDecode", "Capture", "CaptureError", "Decoded", "Edges",
    "ExportedDecode", "Family", "FamilyInfo", "Level", "LibraryNotFound", "MasterConfig",
    "ModuleDescription",
    "NoInstrument", "Packet", "ShortReply", "SlaveConfig", "Status", "Trace", "TransferError",
    "BLOCK_SAMPLES", "DROPPED_EDGE_MARK", "LOGIC_THRESHOLD", "MAX_BUS_CAPTURE_SAMPLES",
    "MAX_READ_LENGTH", "MAX_SHORT_CAPTURE_SAMPLES", "bench", "clock_stretching",
    "convert_ydata_to_binary", "count_leading_times", "decode", "decode_exported", "decode_file",
    "decode_logic", "find_library", "get_edges", "get_packets", "load", "packet_text_length",
    "parse_packet_text", "plot", "positive_time_shift", "read_capture", "read_csv", "bus",
    "families", "module", "sim", "waveform",
]
