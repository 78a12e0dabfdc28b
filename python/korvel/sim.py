"""The simulated bench's control interface (``<korvel/sim.h>``): attach, unplug and fail
instruments and read what went over the wire, from a host test suite.

    from korvel import sim
    bench = sim.Bench()
    bench.reset()                 # one instrument of each family, ids 0 to 4
    bench.virtual_clock(True)     # pauses and time-outs take no real time
    bench.inject_fault(2, sim.Fault(sim.FaultKind.READ_TIMEOUT))   # the SFP's next read

The bench is one per process and shared by every simulated :class:`~korvel.Analyzer`.
"""

from __future__ import annotations

import ctypes
import enum
from dataclasses import dataclass
from typing import List, NamedTuple, Optional, Tuple, Union

from . import _native
from ._checks import integer
from .families import Family

__all__ = ["Bench", "Fault", "FaultKind", "Instrument", "Timing", "Target", "CONTROL"]


class FaultKind(enum.IntEnum):
    """What a fault does to the transfer it hits."""

    WRITE_TIMEOUT = 0  #: a write reported pending that never completes
    READ_TIMEOUT = 1  #: a read reported pending that never completes
    SHORT_REPLY = 2  #: the next read brings only ``short_length`` bytes
    END_OF_FILE = 3  #: error 38
    INVALID_HANDLE = 4  #: error 6: the instrument is unplugged
    OTHER_ERROR = 5  #: error 31, or ``platform_code``
    PIPE_OPEN_FAILS = 6  #: the next pipe open is refused


class Timing(enum.IntEnum):
    """When an error kind fails: inside the call, or after a wait for a pending transfer."""

    AT_ONCE = 0
    AT_COMPLETION = 1


class Target(enum.IntEnum):
    """The transfer that END_OF_FILE, INVALID_HANDLE and OTHER_ERROR hit."""

    WRITE = 0
    READ = 1


class _FaultStruct(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int32),
        ("timing", ctypes.c_int32),
        ("shortLength", ctypes.c_uint32),
        ("skip", ctypes.c_uint32),
        ("platformCode", ctypes.c_int32),
        ("target", ctypes.c_int32),
    ]


class _InstrumentRecord(ctypes.Structure):
    _fields_ = [("familyType", ctypes.c_int32), ("index", ctypes.c_int32),
                ("interfaceIndex", ctypes.c_int32), ("chosen", ctypes.c_int32),
                ("serial", ctypes.c_char * 128), ("instanceId", ctypes.c_char * 256),
                ("devicePath", ctypes.c_char * 512)]


class Instrument(NamedTuple):
    """One attached instrument as discovery sees it."""

    family: Family
    index: int  #: among the family's instruments, from 0: what ``index:N`` names
    interface_index: int  #: among every instrument of every family
    chosen: Optional[bool]  #: whether the family's variable chooses it; None when it is unset
    serial: str
    instance_id: str
    device_path: str


@dataclass
class Fault:
    """A fault for :meth:`Bench.inject_fault`; it hits the next matching transfer after ``skip``
    matching transfers have passed."""

    kind: FaultKind
    timing: Timing = Timing.AT_ONCE
    short_length: int = 0  #: SHORT_REPLY: the bytes the reply brings
    skip: int = 0
    platform_code: int = 0  #: 0: the kind's usual error number
    target: Target = Target.WRITE


_i32 = ctypes.c_int32
#: The control functions with their result and argument types, as sim.h declares them.
CONTROL = {
    "korvel_sim_reset": (_i32, []),
    "korvel_sim_remove_all": (_i32, []),
    "korvel_sim_attach": (_i32, [_i32]),
    "korvel_sim_instrument_count": (_i32, []),
    "korvel_sim_unplug": (_i32, [_i32]),
    "korvel_sim_replug": (_i32, [_i32]),
    "korvel_sim_set_device_path": (_i32, [_i32, ctypes.c_char_p]),
    "korvel_sim_open_pipe_count": (_i32, []),
    "korvel_sim_list_instruments": (_i32, [ctypes.POINTER(_InstrumentRecord), _i32]),
    "korvel_sim_set_reply_latency": (_i32, [_i32, ctypes.c_uint32]),
    "korvel_sim_inject_fault": (_i32, [_i32, ctypes.POINTER(_FaultStruct)]),
    "korvel_sim_clear_faults": (_i32, [_i32]),
    "korvel_sim_frame_count": (_i32, [_i32]),
    "korvel_sim_copy_frames": (_i32, [_i32, _i32, _i32, ctypes.POINTER(ctypes.c_uint8),
                                      ctypes.POINTER(ctypes.c_uint64)]),
    "korvel_sim_clear_frames": (_i32, [_i32]),
    "korvel_sim_set_virtual_clock": (_i32, [_i32]),
    "korvel_sim_now_ms": (ctypes.c_uint64, []),
    "korvel_sim_sleep_ms": (_i32, [ctypes.c_uint32]),
}

_ID_MAX = 2**31 - 1


class Bench:
    """The process-wide simulated bench of the simulated bench's library.

    Instruments are named by an id: 0 to 4 for the five of :meth:`reset` (QSFP, QSFP-DD, SFP,
    OSFP, SFP-DD), then in the order :meth:`attach` adds them. A call the bench refuses (no such
    instrument) raises ValueError.
    """

    def __init__(self) -> None:
        self._lib = _native.declare(_native.load(simulated=True), CONTROL)

    def _done(self, name: str, result: int) -> int:
        if result <= 0:
            raise ValueError(f"{name}: refused (no such instrument?)")
        return result

    def _id(self, instrument: int) -> int:
        return integer(instrument, "instrument", 0, _ID_MAX)

    def reset(self) -> None:
        """Back to one instrument of each family with ids 0 to 4; the clock goes back to 0."""
        self._lib.korvel_sim_reset()

    def remove_all(self) -> None:
        """No instruments at all."""
        self._lib.korvel_sim_remove_all()

    def attach(self, family: Union[Family, int, str]) -> int:
        """Attaches one more instrument of ``family`` at the end of the interface order; its id."""
        result = self._lib.korvel_sim_attach(int(Family.parse(family)))
        if result < 0:
            raise ValueError("korvel_sim_attach: refused")
        return result

    def instrument_count(self) -> int:
        """The number of instruments the bench knows, unplugged ones included."""
        return int(self._lib.korvel_sim_instrument_count())

    def instruments(self) -> List[Instrument]:
        """Every attached instrument, in discovery order (what ``korvel --sim list`` shows)."""
        count = self._lib.korvel_sim_list_instruments(None, 0)
        if count < 0:
            raise ValueError("korvel_sim_list_instruments: refused")
        records = (_InstrumentRecord * max(count, 1))()
        count = min(count, self._lib.korvel_sim_list_instruments(records, count))
        text = lambda raw: raw.decode("utf-8", errors="replace")  # noqa: E731
        return [Instrument(Family(r.familyType), r.index, r.interfaceIndex,
                           None if r.chosen < 0 else bool(r.chosen), text(r.serial),
                           text(r.instanceId), text(r.devicePath)) for r in records[:count]]

    def open_pipe_count(self) -> int:
        """The pipes open on the bench, two per open port: for checking that ports were closed."""
        return int(self._lib.korvel_sim_open_pipe_count())

    def unplug(self, instrument: int) -> None:
        """The instrument leaves the interface list; open ports drop at their next request."""
        self._done("korvel_sim_unplug", self._lib.korvel_sim_unplug(self._id(instrument)))

    def replug(self, instrument: int) -> None:
        """The instrument comes back, as a new device that must be opened again."""
        self._done("korvel_sim_replug", self._lib.korvel_sim_replug(self._id(instrument)))

    def set_device_path(self, instrument: int, path: str) -> None:
        """Replaces the instrument's device path."""
        self._done("korvel_sim_set_device_path",
                   self._lib.korvel_sim_set_device_path(self._id(instrument), path.encode("utf-8")))

    def set_reply_latency(self, instrument: int, milliseconds: int) -> None:
        """A slow instrument: replies later than a read's time limit time out."""
        self._done("korvel_sim_set_reply_latency", self._lib.korvel_sim_set_reply_latency(
            self._id(instrument), integer(milliseconds, "milliseconds", 0, 2**32 - 1)))

    def inject_fault(self, instrument: int, fault: Fault) -> None:
        """Fails a coming transfer of the instrument (see :class:`Fault`)."""
        record = _FaultStruct(int(FaultKind(fault.kind)), int(Timing(fault.timing)),
                              integer(fault.short_length, "short_length", 0, 2**32 - 1),
                              integer(fault.skip, "skip", 0, 2**32 - 1),
                              integer(fault.platform_code, "platform_code", -2**31, 2**31 - 1),
                              int(Target(fault.target)))
        self._done("korvel_sim_inject_fault",
                   self._lib.korvel_sim_inject_fault(self._id(instrument), ctypes.byref(record)))

    def clear_faults(self, instrument: int) -> None:
        """Drops the instrument's faults that have not hit yet."""
        self._done("korvel_sim_clear_faults", self._lib.korvel_sim_clear_faults(self._id(instrument)))

    def frames(self, instrument: int) -> List[bytes]:
        """Every 64-byte request written to the instrument, oldest first."""
        return [frame for frame, _ in self.frames_with_times(instrument)]

    def frames_with_times(self, instrument: int) -> List[Tuple[bytes, int]]:
        """Every request with the bench clock's milliseconds when it was written."""
        count = self._lib.korvel_sim_frame_count(self._id(instrument))
        if count < 0:
            raise ValueError("korvel_sim_frame_count: no such instrument")
        buffer = (ctypes.c_uint8 * (64 * max(count, 1)))()
        times = (ctypes.c_uint64 * max(count, 1))()
        copied = self._lib.korvel_sim_copy_frames(self._id(instrument), 0, count, buffer, times)
        raw = bytes(buffer)
        return [(raw[64 * i:64 * (i + 1)], int(times[i])) for i in range(max(copied, 0))]

    def clear_frames(self, instrument: int) -> None:
        """Empties the instrument's frame log."""
        self._done("korvel_sim_clear_frames", self._lib.korvel_sim_clear_frames(self._id(instrument)))

    def virtual_clock(self, on: bool) -> None:
        """With True, pauses and time-outs take no real time and advance a virtual clock."""
        self._lib.korvel_sim_set_virtual_clock(1 if on else 0)

    def now_ms(self) -> int:
        """The bench clock in milliseconds since start or the last reset."""
        return int(self._lib.korvel_sim_now_ms())

    def sleep_ms(self, milliseconds: int) -> None:
        """A pause of the host's own (a polling interval) on the bench's clock: on the virtual
        clock it advances the clock at once, else it sleeps."""
        self._lib.korvel_sim_sleep_ms(integer(milliseconds, "milliseconds", 0, 2**32 - 1))
