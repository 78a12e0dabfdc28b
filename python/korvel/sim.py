"""The simulation library's bench: attach, unplug and fail instruments from a host test suite.

    from korvel import sim
    bench = sim.Bench()
    bench.reset()
    bench.virtual_clock(True)
    bench.inject_fault(2, sim.Fault(sim.FaultKind.READ_TIMEOUT))
"""

from __future__ import annotations

import ctypes
import enum
from dataclasses import dataclass
from typing import List

from . import _native


class FaultKind(enum.IntEnum):
    WRITE_TIMEOUT = 0
    READ_TIMEOUT = 1
    SHORT_REPLY = 2
    END_OF_FILE = 3
    INVALID_HANDLE = 4
    OTHER_ERROR = 5
    PIPE_OPEN_FAILS = 6


class Timing(enum.IntEnum):
    AT_ONCE = 0
    AT_COMPLETION = 1


class Target(enum.IntEnum):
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


@dataclass
class Fault:
    kind: FaultKind
    timing: Timing = Timing.AT_ONCE
    short_length: int = 0
    skip: int = 0
    platform_code: int = 0
    target: Target = Target.WRITE


_CONTROL = {
    "korvel_sim_reset": (ctypes.c_int32, []),
    "korvel_sim_remove_all": (ctypes.c_int32, []),
    "korvel_sim_attach": (ctypes.c_int32, [ctypes.c_int32]),
    "korvel_sim_instrument_count": (ctypes.c_int32, []),
    "korvel_sim_unplug": (ctypes.c_int32, [ctypes.c_int32]),
    "korvel_sim_replug": (ctypes.c_int32, [ctypes.c_int32]),
    "korvel_sim_set_device_path": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_char_p]),
    "korvel_sim_inject_fault": (ctypes.c_int32, [ctypes.c_int32, ctypes.POINTER(_FaultStruct)]),
    "korvel_sim_clear_faults": (ctypes.c_int32, [ctypes.c_int32]),
    "korvel_sim_frame_count": (ctypes.c_int32, [ctypes.c_int32]),
    "korvel_sim_copy_frames": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                                                ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_uint64)]),
    "korvel_sim_clear_frames": (ctypes.c_int32, [ctypes.c_int32]),
    "korvel_sim_set_virtual_clock": (ctypes.c_int32, [ctypes.c_int32]),
    "korvel_sim_now_ms": (ctypes.c_uint64, []),
}


class Bench:
    """The process-wide simulated bench of the simulation library."""

    def __init__(self):
        self._lib = _native.load(simulated=True)
        for name, (restype, argtypes) in _CONTROL.items():
            function = getattr(self._lib, name)
            function.restype = restype
            function.argtypes = argtypes

    def _done(self, name: str, result: int) -> int:
        if result == 0 or result < 0:
            raise ValueError(f"{name}: refused")
        return result

    def reset(self) -> None:
        self._lib.korvel_sim_reset()

    def remove_all(self) -> None:
        self._lib.korvel_sim_remove_all()

    def attach(self, family) -> int:
        from .analyzer import Family

        result = self._lib.korvel_sim_attach(int(Family.parse(family)))
        if result < 0:
            raise ValueError("korvel_sim_attach: refused")
        return result

    def instrument_count(self) -> int:
        return self._lib.korvel_sim_instrument_count()

    def unplug(self, instrument: int) -> None:
        self._done("korvel_sim_unplug", self._lib.korvel_sim_unplug(instrument))

    def replug(self, instrument: int) -> None:
        self._done("korvel_sim_replug", self._lib.korvel_sim_replug(instrument))

    def set_device_path(self, instrument: int, path: str) -> None:
        self._done("korvel_sim_set_device_path", self._lib.korvel_sim_set_device_path(instrument, path.encode()))

    def inject_fault(self, instrument: int, fault: Fault) -> None:
        record = _FaultStruct(int(fault.kind), int(fault.timing), fault.short_length, fault.skip,
                              fault.platform_code, int(fault.target))
        self._done("korvel_sim_inject_fault", self._lib.korvel_sim_inject_fault(instrument, ctypes.byref(record)))

    def clear_faults(self, instrument: int) -> None:
        self._done("korvel_sim_clear_faults", self._lib.korvel_sim_clear_faults(instrument))

    def frames(self, instrument: int) -> List[bytes]:
        """Every 64-byte request written to the instrument, oldest first."""
        count = self._lib.korvel_sim_frame_count(instrument)
        if count < 0:
            raise ValueError("korvel_sim_frame_count: no such instrument")
        buffer = (ctypes.c_uint8 * (64 * max(count, 1)))()
        copied = self._lib.korvel_sim_copy_frames(instrument, 0, count, buffer, None)
        raw = bytes(buffer)
        return [raw[64 * i:64 * (i + 1)] for i in range(max(copied, 0))]

    def clear_frames(self, instrument: int) -> None:
        self._done("korvel_sim_clear_frames", self._lib.korvel_sim_clear_frames(instrument))

    def virtual_clock(self, on: bool) -> None:
        self._lib.korvel_sim_set_virtual_clock(1 if on else 0)

    def now_ms(self) -> int:
        return self._lib.korvel_sim_now_ms()
