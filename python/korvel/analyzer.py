"""The analyzer: one instrument family, its port and every device request."""

from __future__ import annotations

import ctypes
import enum
from dataclasses import dataclass
from typing import Any, Optional, Sequence

import numpy as np

from . import _native


class Family(enum.IntEnum):
    QSFP = 0
    QSFP_DD = 1
    SFP = 2
    OSFP = 3
    SFP_DD = 4

    @classmethod
    def parse(cls, value: Any) -> "Family":
        if isinstance(value, Family):
            return value
        if isinstance(value, int):
            return cls(value)
        key = str(value).strip().upper().replace("-", "_")
        try:
            return cls[key]
        except KeyError:
            raise ValueError(f"unknown family {value!r}; use one of qsfp, qsfp-dd, sfp, osfp, sfp-dd") from None


class Status(enum.IntEnum):
    NOT_DONE = 0
    COMPLETE = 1
    SHORT_REPLY = 2


class TransferError(RuntimeError):
    """A request reported status 0: port not open, or the write or read failed or timed out."""

    def __init__(self, operation: str):
        super().__init__(f"{operation}: transfer not done (status 0)")
        self.operation = operation


@dataclass(frozen=True)
class Reading:
    """A value read from the instrument; short is True when the reply was shorter than asked."""

    value: Any
    short: bool = False


class CaptureArray(np.ndarray):
    """A capture's samples; .short is True when a block's reply was short."""

    short: bool = False

    def __array_finalize__(self, obj):
        self.short = getattr(obj, "short", False)


def _capture(words: np.ndarray, status: int) -> CaptureArray:
    array = words.view(CaptureArray)
    array.short = status == Status.SHORT_REPLY
    return array


def _ptr(array: np.ndarray, ctype):
    return array.ctypes.data_as(ctypes.POINTER(ctype))


class Analyzer:
    """One analyzer of an instrument family.

    As a context manager it opens the port on enter and closes and destroys the analyzer on
    exit (once, also when the body raises)::

        with korvel.Analyzer("sfp", simulated=True) as sfp:
            print(sfp.ping())
    """

    def __init__(self, family: Any, simulated: bool = False, library: Optional[str] = None):
        self.family = Family.parse(family)
        self._lib = _native.load(simulated=simulated, path=library)
        self._handle = self._lib.CreateAnalyzerWrapper(int(self.family))
        if not self._handle:
            raise ValueError(f"cannot create an analyzer of family {self.family.name}")

    # Lifecycle --------------------------------------------------------------------------------
    def __enter__(self) -> "Analyzer":
        self.open()
        return self

    def __exit__(self, *exc_info) -> None:
        self.destroy()

    def __del__(self):
        try:
            self.destroy()
        except Exception:
            pass

    @property
    def handle(self) -> Optional[int]:
        return self._handle

    def destroy(self) -> None:
        """Closes the port if it was opened and releases the analyzer; safe to call twice."""
        handle, self._handle = self._handle, None
        if handle:
            self._lib.DestroyAnalyzerWrapper(handle)

    def _h(self):
        if not self._handle:
            raise RuntimeError("the analyzer was destroyed")
        return self._handle

    def _check(self, name: str, status: int) -> int:
        if status == Status.NOT_DONE:
            raise TransferError(name)
        return status

    def open(self) -> None:
        if self._lib.OpenUSBPort(self._h()) != 1:
            raise TransferError(f"OpenUSBPort ({self.family.name}: no instrument attached)")

    def close(self) -> bool:
        return bool(self._lib.CloseUSBPort(self._h()))

    def device_count(self) -> int:
        return self._lib.GetDeviceCount(self._h())

    # Identity -------------------------------------------------------------------------------------
    def ping(self) -> Reading:
        reply = (ctypes.c_uint8 * 20)()
        status = self._check("Ping", self._lib.Ping(self._h(), reply))
        return Reading(bytes(reply), status == Status.SHORT_REPLY)

    # Captures -------------------------------------------------------------------------------------
    def vcc_monitor(self, channel: int, samples: int) -> CaptureArray:
        words = np.zeros(max(samples, 50), dtype=np.uint16)
        status = self._check("VCC_Monitor", self._lib.VCC_Monitor(self._h(), channel, samples, _ptr(words, ctypes.c_uint16)))
        return _capture(words[:samples], status)

    def i2c_monitor(self, samples: int, option: int = 0):
        """The bus monitor's two traces (SCL, SDA) as 16-bit words."""
        first = np.zeros(max(samples, 50), dtype=np.uint16)
        second = np.zeros(max(samples, 50), dtype=np.uint16)
        status = self._check("I2C_Monitor", self._lib.I2C_Monitor(
            self._h(), option, samples, _ptr(first, ctypes.c_uint16), _ptr(second, ctypes.c_uint16)))
        return _capture(first[:samples], status), _capture(second[:samples], status)

    def sig_monitor(self, signal_code: int, samples: int) -> CaptureArray:
        words = np.zeros(max(samples, 50), dtype=np.uint16)
        status = self._check("Sig_Monitor", self._lib.Sig_Monitor(self._h(), signal_code, samples, _ptr(words, ctypes.c_uint16)))
        return _capture(words[:samples], status)

    def sig_analogue_monitor(self, signal: int, samples: int) -> CaptureArray:
        words = np.zeros(max(samples, 50), dtype=np.uint16)
        status = self._check("Sig_Analogue_Monitor", self._lib.Sig_Analogue_Monitor(
            self._h(), signal, samples, _ptr(words, ctypes.c_uint16)))
        return _capture(words[:samples], status)

    # Levels ---------------------------------------------------------------------------------------
    def _level(self, name: str, function, *args) -> Reading:
        value = ctypes.c_double(0.0)
        status = self._check(name, function(self._h(), *args, ctypes.byref(value)))
        return Reading(value.value, status == Status.SHORT_REPLY)

    def vcc_monitor_config(self, level: int) -> float:
        return self._level("VCC_Monitor_Config", self._lib.VCC_Monitor_Config, level).value

    def vcc_monitor_config_status(self) -> Reading:
        return self._level("VCC_Monitor_Config_Status", self._lib.VCC_Monitor_Config_Status)

    def i2c_monitor_config(self, level: int) -> float:
        return self._level("I2C_Monitor_Config", self._lib.I2C_Monitor_Config, level).value

    def i2c_monitor_config_status(self) -> Reading:
        return self._level("I2C_Monitor_Config_Status", self._lib.I2C_Monitor_Config_Status)

    # Bus direction and master ---------------------------------------------------------------------
    def i2c_bus_direction(self, direction: int) -> None:
        self._check("I2C_Bus_Direction", self._lib.I2C_Bus_Direction(self._h(), direction))

    def i2c_bus_direction_status(self) -> Reading:
        value = ctypes.c_uint8(0)
        status = self._check("I2C_Bus_Direction_Status", self._lib.I2C_Bus_Direction_Status(self._h(), ctypes.byref(value)))
        return Reading(value.value, status == Status.SHORT_REPLY)

    def i2c_master_config(self, frequency: int, setting: int = 0, parameter: int = 0) -> None:
        self._check("I2C_Master_Config", self._lib.I2C_Master_Config(self._h(), frequency, setting, parameter))

    def i2c_master_config_status(self) -> Reading:
        frequency, setting, parameter = ctypes.c_uint16(0), ctypes.c_uint8(0), ctypes.c_uint16(0)
        status = self._check("I2C_Master_Config_status", self._lib.I2C_Master_Config_status(
            self._h(), ctypes.byref(frequency), ctypes.byref(setting), ctypes.byref(parameter)))
        return Reading((frequency.value, setting.value, parameter.value), status == Status.SHORT_REPLY)

    # Master transfers -----------------------------------------------------------------------------
    @staticmethod
    def _bytes(data: Sequence[int]) -> "ctypes.Array":
        payload = bytes(data)
        if len(payload) > 255:
            raise ValueError("at most 255 bytes per transfer")
        return (ctypes.c_uint8 * max(len(payload), 1)).from_buffer_copy(payload or b"\0")

    def i2c_write_packet(self, address: int, data: Sequence[int], first: int = 1, last: int = 1) -> None:
        buffer = self._bytes(data)
        self._check("I2C_WritePacket", self._lib.I2C_WritePacket(self._h(), address, buffer, len(bytes(data)), first, last))

    def i2c_master_write(self, address: int, data: Sequence[int], first: int = 1, last: int = 1) -> None:
        buffer = self._bytes(data)
        self._check("I2C_Master_Write", self._lib.I2C_Master_Write(self._h(), address, buffer, len(bytes(data)), first, last))

    def i2c_master_read(self, address: int, length: int, first: int = 1, last: int = 1) -> Reading:
        if not 0 <= length <= 255:
            raise ValueError("length must be 0 to 255")
        buffer = (ctypes.c_uint8 * max(length, 1))()
        status = self._check("I2C_Master_Read", self._lib.I2C_Master_Read(self._h(), address, buffer, length, first, last))
        return Reading(bytes(buffer)[:length], status == Status.SHORT_REPLY)

    def i2c_read(self, address: int, offset: int, length: int) -> Reading:
        """Register read: write the offset without STOP, then read with a repeated START."""
        self.i2c_master_write(address, [offset], first=1, last=0)
        return self.i2c_master_read(address, length, first=1, last=1)

    def i2c_write(self, address: int, offset: int, data: Sequence[int]) -> None:
        """Register write: the offset, then the data, in one bus transaction."""
        self.i2c_master_write(address, [offset, *bytes(data)], first=1, last=1)

    # Slave emulation ------------------------------------------------------------------------------
    def i2c_slave_config(self, setting: int, parameter: int) -> None:
        self._check("I2C_Slave_Config", self._lib.I2C_Slave_Config(self._h(), setting, parameter))

    def i2c_slave_config_status(self) -> Reading:
        setting, parameter = ctypes.c_uint8(0), ctypes.c_uint16(0)
        status = self._check("I2C_Slave_Config_Status", self._lib.I2C_Slave_Config_Status(
            self._h(), ctypes.byref(setting), ctypes.byref(parameter)))
        return Reading((setting.value, parameter.value), status == Status.SHORT_REPLY)

    def eeprom_write(self, offset: int, value: int, bank: int = 0) -> None:
        self._check("I2C_Slave_EEPROM_Write", self._lib.I2C_Slave_EEPROM_Write(self._h(), offset, value, bank))

    def eeprom_read(self, offset: int, bank: int = 0) -> Reading:
        value = ctypes.c_uint8(0)
        status = self._check("I2C_Slave_EEPROM_Read", self._lib.I2C_Slave_EEPROM_Read(self._h(), offset, ctypes.byref(value), bank))
        return Reading(value.value, status == Status.SHORT_REPLY)

    # Sideband signals -----------------------------------------------------------------------------
    def sig_mode(self, signal: int, mode: int) -> None:
        self._check("Sig_Mode", self._lib.Sig_Mode(self._h(), signal, mode))

    def sig_mode_status(self, signal: int) -> Reading:
        value = ctypes.c_uint8(0)
        status = self._check("Sig_Mode_Status", self._lib.Sig_Mode_Status(self._h(), signal, ctypes.byref(value)))
        return Reading(value.value, status == Status.SHORT_REPLY)

    def sig_drive(self, signal: int, state: int) -> None:
        self._check("Sig_Drive", self._lib.Sig_Drive(self._h(), signal, state))

    def sig_read(self, signal: int) -> Reading:
        value = ctypes.c_uint8(0)
        status = self._check("Sig_Read", self._lib.Sig_Read(self._h(), signal, ctypes.byref(value)))
        return Reading(value.value, status == Status.SHORT_REPLY)

    def sig_meas_pullup(self, signal: int) -> Reading:
        value = ctypes.c_uint16(0)
        status = self._check("Sig_Meas_PullUP", self._lib.Sig_Meas_PullUP(self._h(), signal, ctypes.byref(value)))
        return Reading(value.value, status == Status.SHORT_REPLY)

    def i2c_bus_meas_pullup(self, line: int) -> Reading:
        value = ctypes.c_uint16(0)
        status = self._check("I2C_Bus_Meas_PullUP", self._lib.I2C_Bus_Meas_PullUP(self._h(), line, ctypes.byref(value)))
        return Reading(value.value, status == Status.SHORT_REPLY)
