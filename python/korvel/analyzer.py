"""The analyzer: one instrument family, its port, and every device request as a method.

Reads return ``bytes``, captures NumPy arrays of volts that know their time base, status reads
named values, monitor levels floats that know their level. Every argument is checked against its
C type and the family's maps before anything is sent (``ValueError`` naming the argument and its
range). A request that fails raises :class:`~korvel.TransferError` (an ``OSError``, as smbus2
raises); a reply shorter than asked raises :class:`~korvel.ShortReply`, so bytes that never
arrived are never handed out as data.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import threading
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterator, NamedTuple, Optional, Tuple,
                    Union)

import numpy as np

from . import _native
from ._checks import address as bus_address
from ._checks import byte_string, indexed, integer, positive
from .capture import BUS_SAMPLE_RATE, SLOW_SAMPLE_RATE, Capture, Trace, _words_to_volts
from .errors import NoInstrument, ShortReply, Status, TransferError
from .families import Family, FamilyInfo, info

if TYPE_CHECKING:  # pragma: no cover
    from .module import ModuleDescription

__all__ = ["Analyzer", "Level", "MasterConfig", "SlaveConfig", "instrument_variable",
           "BLOCK_SAMPLES", "MAX_SHORT_CAPTURE_SAMPLES", "MAX_BUS_CAPTURE_SAMPLES",
           "MAX_READ_LENGTH", "MAX_MASTER_KHZ"]

#: The instrument delivers captures in blocks of 50 samples.
BLOCK_SAMPLES = 50
#: The supply and signal captures announce 2 x samples bytes in 16 bits, in whole blocks.
MAX_SHORT_CAPTURE_SAMPLES = 32750
#: The bus capture's block index travels in 16 bits: 65,536 blocks of 50 samples at most.
MAX_BUS_CAPTURE_SAMPLES = 65536 * BLOCK_SAMPLES
#: The longest register read, as the command-line tool's ``i2c read`` takes it.
MAX_READ_LENGTH = 256
#: The fastest bus clock the master is set to, in kHz, as ``korvel master config`` takes it.
MAX_MASTER_KHZ = 1000
# Register reads go in pieces of 128, which keep every piece inside one page of the memory.
_READ_PIECE = 128
# A byte read's buffer starts as this pattern, so that a partial result keeps only bytes that
# certainly arrived (see Analyzer.read).
_MARKER = bytes((0xA5 + 0x3D * i) & 0xFF for i in range(256))

Name = Union[int, str]


class Level(float):
    """A monitor level: the level's value in volts (the float itself) and its number 1 to 20
    (``level``; None when the instrument reported a level the table does not hold)."""

    level: Optional[int]

    def __new__(cls, volts: float, level: Optional[int]) -> "Level":
        value = super().__new__(cls, volts)
        value.level = level
        return value

    @property
    def volts(self) -> float:
        """The level's value in volts."""
        return float(self)

    def __repr__(self) -> str:
        return f"Level(level={self.level}, volts={float(self)!r})"


class MasterConfig(NamedTuple):
    """The instrument's I2C master configuration."""

    frequency_khz: int  #: the bus clock in kHz
    setting: int
    parameter: int


class SlaveConfig(NamedTuple):
    """The configuration of the instrument's emulated I2C slave."""

    setting: int
    parameter: int


_level_tables: Dict[Tuple[int, int, str], Tuple[float, ...]] = {}
_level_lock = threading.Lock()

# Discovery reads the family's KORVEL_INSTRUMENT_ variable each time it runs (GetDeviceCount,
# OpenUSBPort). Every count and open the binding makes holds this lock, and an analyzer that
# chooses its instrument sets the variable only while it holds it, so that no other analyzer of
# the process, on any thread, counts or opens with a choice not its own.
_discovery_lock = threading.RLock()


def instrument_variable(family: Family) -> str:
    """The environment variable that chooses one instrument of ``family``, e.g.
    ``KORVEL_INSTRUMENT_SFP_DD``."""
    return f"KORVEL_INSTRUMENT_{Family(family).name}"


def _instrument_choice(instrument: Union[None, int, str]) -> Optional[str]:
    if instrument is None:
        return None
    if isinstance(instrument, str):
        text = instrument.strip()
        if not text:
            raise ValueError("instrument must be a serial number, an instance identifier or "
                             "index:N, not an empty text")
        return text
    return f"index:{integer(instrument, 'instrument', 0, 2**31 - 1)}"


def _set_variable(name: str, value: Optional[str]) -> None:
    """Sets (or with None removes) an environment variable where the library reads it: the C
    runtime's environment, and on Windows the process's own block, which the Windows layer
    reads (GetEnvironmentVariable) and which a C runtime's copy need not reach."""
    if value is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = value
    if _native._platform() == "win32":
        kernel32 = getattr(ctypes, "windll").kernel32
        kernel32.SetEnvironmentVariableW(name, value)


@contextlib.contextmanager
def _discovering(family: Family, instrument: Optional[str]) -> Iterator[None]:
    """Holds the process-wide discovery lock; with an instrument, the family's variable names it
    until the body ends and is then put back as it was."""
    with _discovery_lock:
        if instrument is None:
            yield
            return
        name = instrument_variable(family)
        before = os.environ.get(name)
        _set_variable(name, instrument)
        try:
            yield
        finally:
            _set_variable(name, before)


class Analyzer:
    """One analyzer of an instrument family, on the driver library or the simulated bench.

    :param family: ``"qsfp"``, ``"qsfp-dd"``, ``"sfp"``, ``"osfp"``, ``"sfp-dd"``, a
        :class:`~korvel.Family` or its number.
    :param simulated: use the simulated bench's library (no hardware needed).
    :param library: the path of a library file to use instead of searching for one.
    :param instrument: which of several instruments of the family to open: its USB serial
        number, its instance identifier (letter case aside), or ``"index:N"`` (or the number N)
        for the N-th of the family in discovery order, from 0. None takes the first, or the
        one the family's ``KORVEL_INSTRUMENT_<FAMILY>`` variable chooses. A value that names no
        instrument, or two, opens none (:class:`~korvel.NoInstrument`), never another one.

    The choice works through that same variable, which discovery reads each time it runs: the
    binding holds one process-wide lock while it sets the variable, counts or opens, and puts
    the variable back, for every count and open it makes, with or without a choice. So several
    analyzers of one family, on any threads, each reach their own instrument; an open port
    stays on the instrument it opened on. Code outside the binding that sets the variables
    while an analyzer opens is not covered by the lock.

    As a context manager it opens the port on enter and closes and destroys the analyzer on
    exit, also when the body raises::

        with korvel.Analyzer("sfp", simulated=True) as sfp:
            print(sfp.read(0xA0, 20, 16))

    One analyzer may be used from several threads: its calls are serialised, since the library
    forbids overlapping calls on one handle. Different analyzers share nothing.

    :raises ValueError: for an unknown family.
    :raises LibraryNotFound: when the library cannot be found.
    """

    def __init__(self, family: Union[Family, int, str], simulated: bool = False,
                 library: Optional[str] = None, instrument: Union[None, int, str] = None):
        self.family: Family = Family.parse(family)
        self.info: FamilyInfo = info(self.family)
        self.simulated = bool(simulated)
        self.instrument: Optional[str] = _instrument_choice(instrument)
        self._lock = threading.RLock()
        self._handle: Optional[int] = None
        self._lib = _native.load(simulated=self.simulated, path=library)
        self._handle = self._lib.CreateAnalyzerWrapper(int(self.family))
        if not self._handle:
            raise MemoryError(f"the library refused an analyzer of family {self.info.name}")

    # Lifecycle ----------------------------------------------------------------------------------
    def __enter__(self) -> "Analyzer":
        """Opens the port (see :meth:`open`)."""
        self.open()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        """Closes the port and destroys the analyzer."""
        self.destroy()

    def __del__(self) -> None:
        try:
            self.destroy()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "destroyed" if not self._handle else "simulated" if self.simulated else "USB"
        chosen = f", instrument {self.instrument!r}" if self.instrument is not None else ""
        return f"<korvel.Analyzer {self.info.name} ({state}{chosen})>"

    @property
    def handle(self) -> Optional[int]:
        """The library's handle of this analyzer, None once it is destroyed."""
        return self._handle

    def destroy(self) -> None:
        """Closes the port if it was ever opened and releases the analyzer; safe to repeat."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle:
                self._lib.DestroyAnalyzerWrapper(handle)

    def _h(self) -> int:
        if not self._handle:
            raise RuntimeError("the analyzer was destroyed")
        return self._handle

    def _call(self, name: str, function: Callable[..., int], *args: Any) -> int:
        """Runs a request; raises for status 0 and for a short reply."""
        with self._lock:
            status = function(self._h(), *args)
        if status == Status.COMPLETE:
            return status
        if status == Status.SHORT_REPLY:
            raise ShortReply(name)
        raise TransferError(name, status)

    def open(self) -> None:
        """Finds the family's instrument and opens its port.

        :raises NoInstrument: when no instrument of the family is attached.
        :raises TransferError: when one is attached but its port does not open (permissions,
            another program holding it).
        """
        with self._lock, _discovering(self.family, self.instrument):
            if self._lib.GetDeviceCount(self._h()) != 1:
                raise NoInstrument(self._missing())
            if self._lib.OpenUSBPort(self._h()) != 1:
                raise TransferError("OpenUSBPort", Status.NOT_DONE,
                                    f"the port of the {self.info.name} instrument did not open")

    def _missing(self) -> str:
        name = instrument_variable(self.family)
        if self.instrument is not None:
            return f"no {self.info.name} instrument is {self.instrument!r}"
        if name in os.environ:
            return (f"no instrument of family {self.info.name} attached that {name}="
                    f"{os.environ[name]!r} chooses")
        return f"no instrument of family {self.info.name} attached"

    def close(self) -> bool:
        """Closes the port; True when every open pipe closed without error."""
        with self._lock:
            return bool(self._lib.CloseUSBPort(self._h()))

    def device_count(self) -> int:
        """1 when an instrument of the family is attached (the one chosen, if one was), else 0."""
        with self._lock, _discovering(self.family, self.instrument):
            return int(self._lib.GetDeviceCount(self._h()))

    # Identity -----------------------------------------------------------------------------------
    def ping(self, *, partial: bool = False) -> bytes:
        """The instrument's 20-byte identity (``Ping``).

        :param partial: on a short reply, return the leading bytes that certainly arrived
            instead of raising (see :meth:`read`).
        :raises ShortReply: when fewer than 20 bytes arrived (and ``partial`` is false).
        """
        return self._read_bytes("Ping", 20, partial, lambda buffer: self._lib.Ping(self._h(), buffer))

    def _read_bytes(self, name: str, length: int, partial: bool,
                    request: Callable[[Any], int]) -> bytes:
        """Runs a request that reads ``length`` bytes into a buffer; raises for status 0, and
        for a short reply unless ``partial`` asks for the bytes that certainly arrived."""
        buffer = (ctypes.c_uint8 * max(length, 1)).from_buffer_copy(
            _MARKER[:length] if length else b"\0")
        with self._lock:
            status = request(buffer)
        if status == Status.COMPLETE:
            return bytes(buffer)[:length]
        if status == Status.SHORT_REPLY:
            if not partial:
                raise ShortReply(name, f"fewer than the {length} bytes asked for arrived")
            return _certainly_arrived(bytes(buffer)[:length])
        raise TransferError(name, status)

    # Captures -----------------------------------------------------------------------------------
    def _samples(self, samples: Any, limit: int) -> Tuple[int, int]:
        """The samples asked for and the whole blocks that hold them: the instrument fetches
        whole blocks only, so asking for a count that is not a multiple of 50 would leave the
        last words unwritten."""
        n = integer(samples, "samples", 1, limit)
        return n, -(-n // BLOCK_SAMPLES) * BLOCK_SAMPLES

    def vcc_monitor(self, channel: Name, samples: int, *, sample_rate: float = SLOW_SAMPLE_RATE,
                    mv_per_count: float = 1.0) -> Trace:
        """Captures a supply channel (``VCC_Monitor``).

        :param channel: the channel by index or name (``info.vcc_channels``, e.g. "VccTx").
        :param samples: 1 to 32,750; the instrument delivers whole blocks of 50 and the trace
            holds exactly ``samples``.
        :param sample_rate: the instrument's samples per second, for the trace's time base.
        :param mv_per_count: millivolts per sample word.
        :returns: a :class:`~korvel.Trace` of volts.
        :raises ShortReply: when the last block came short (its samples would repeat the
            previous block's); :class:`TransferError` when it failed.
        """
        index = indexed(channel, "channel", self.info.vcc_channels, self.info.name,
                        "supply channel")
        n, asked = self._samples(samples, MAX_SHORT_CAPTURE_SAMPLES)
        rate, scale = positive(sample_rate, "sample_rate"), positive(mv_per_count, "mv_per_count")
        words = np.zeros(asked, dtype=np.uint16)
        self._call("VCC_Monitor", self._lib.VCC_Monitor, index, asked, _u16p(words))
        return Trace(_words_to_volts(words[:n], scale), rate,
                     f"VCC_Monitor channel {index} ({self.info.vcc_channels[index]})")

    def i2c_monitor(self, samples: int, option: int = 0, *, sample_rate: float = BUS_SAMPLE_RATE,
                    mv_per_count: float = 1.0) -> Capture:
        """Captures the bus (``I2C_Monitor``): SCL and SDA in volts with their time base, ready
        for :func:`korvel.decode`.

        :param samples: 1 to 3,276,800 (65,536 blocks of 50: the block index travels in 16
            bits); the instrument delivers whole blocks and the capture holds exactly
            ``samples``.
        :param option: the capture's option byte, 0 to 255.
        :raises ShortReply, TransferError: as :meth:`vcc_monitor`.
        """
        n, asked = self._samples(samples, MAX_BUS_CAPTURE_SAMPLES)
        option = integer(option, "option", 0, 255)
        rate, scale = positive(sample_rate, "sample_rate"), positive(mv_per_count, "mv_per_count")
        scl = np.zeros(asked, dtype=np.uint16)
        sda = np.zeros(asked, dtype=np.uint16)
        self._call("I2C_Monitor", self._lib.I2C_Monitor, option, asked, _u16p(scl), _u16p(sda))
        return Capture(np.arange(n, dtype=np.float64) / rate, _words_to_volts(scl[:n], scale),
                       _words_to_volts(sda[:n], scale), sample_rate=rate,
                       source=f"{self.info.name} I2C_Monitor")

    def sig_monitor(self, signal: Optional[Name] = None, samples: int = 1000, *,
                    code: Optional[int] = None, sample_rate: float = SLOW_SAMPLE_RATE,
                    mv_per_count: float = 1.0) -> Trace:
        """Captures a sideband signal (``Sig_Monitor``), named like :meth:`sig_read` names it, or
        by the instrument's signal ``code`` (0 to 255, sent unchanged).

        :param samples: 1 to 32,750, delivered as for :meth:`vcc_monitor`.
        :raises ValueError: on OSFP, whose instrument captures only its analogue signals
            (:meth:`sig_analogue_monitor`).
        """
        if not self.info.offers_signal_monitor:
            raise ValueError(f"{self.info.name} instruments do not capture sideband signals "
                             "(use sig_analogue_monitor)")
        if signal is not None and code is not None:
            raise TypeError("name a signal or give the instrument's signal code, not both")
        if signal is None and code is None:
            raise TypeError("name a signal, or give the instrument's signal code (code=)")
        if code is not None:
            wire = integer(code, "code", 0, 255)
            what = f"signal code {wire}"
        else:
            index = indexed(signal, "signal", self.info.pin_signals, self.info.name, "signal")
            wire = self.info.pin_code(index)
            what = f"signal {self.info.pin_signals[index]}"
        n, asked = self._samples(samples, MAX_SHORT_CAPTURE_SAMPLES)
        rate, scale = positive(sample_rate, "sample_rate"), positive(mv_per_count, "mv_per_count")
        words = np.zeros(asked, dtype=np.uint16)
        self._call("Sig_Monitor", self._lib.Sig_Monitor, wire, asked, _u16p(words))
        return Trace(_words_to_volts(words[:n], scale), rate, f"Sig_Monitor {what}")

    def sig_analogue_monitor(self, signal: Name, samples: int, *,
                             sample_rate: float = SLOW_SAMPLE_RATE,
                             mv_per_count: float = 1.0) -> Trace:
        """Captures an OSFP analogue signal (``Sig_Analogue_Monitor``) by index 0 to 3 or name
        (``info.analogue_signals``).

        :raises ValueError: on the families other than OSFP, which have none.
        """
        index = indexed(signal, "signal", self.info.analogue_signals, self.info.name,
                        "analogue signal")
        n, asked = self._samples(samples, MAX_SHORT_CAPTURE_SAMPLES)
        rate, scale = positive(sample_rate, "sample_rate"), positive(mv_per_count, "mv_per_count")
        words = np.zeros(asked, dtype=np.uint16)
        self._call("Sig_Analogue_Monitor", self._lib.Sig_Analogue_Monitor, index, asked,
                   _u16p(words))
        return Trace(_words_to_volts(words[:n], scale), rate,
                     f"Sig_Analogue_Monitor {self.info.analogue_signals[index]}")

    # Monitor levels -----------------------------------------------------------------------------
    def _level_table(self, kind: str) -> Tuple[float, ...]:
        """The 20 values of a level table, read from a second analyzer that never opens its
        port: a level set on a closed port sends nothing and still gives the level's value."""
        key = (id(self._lib), int(self.family), kind)
        with _level_lock:
            if key not in _level_tables:
                scratch = self._lib.CreateAnalyzerWrapper(int(self.family))
                if not scratch:
                    raise MemoryError("the library refused an analyzer")
                try:
                    function = getattr(self._lib, f"{kind}_Monitor_Config")
                    values = []
                    for level in range(1, 21):
                        value = ctypes.c_double(0.0)
                        function(scratch, level, ctypes.byref(value))
                        values.append(value.value)
                finally:
                    self._lib.DestroyAnalyzerWrapper(scratch)
                _level_tables[key] = tuple(values)
            return _level_tables[key]

    def _set_level(self, kind: str, level: int) -> Level:
        number = integer(level, "level", 1, 20)
        value = ctypes.c_double(0.0)
        name = f"{kind}_Monitor_Config"
        self._call(name, getattr(self._lib, name), number, ctypes.byref(value))
        return Level(value.value, number)

    def _read_level(self, kind: str) -> Level:
        value = ctypes.c_double(0.0)
        name = f"{kind}_Monitor_Config_Status"
        self._call(name, getattr(self._lib, name), ctypes.byref(value))
        table = self._level_table(kind)
        level = table.index(value.value) + 1 if value.value in table else None
        return Level(value.value, level)

    def vcc_monitor_config(self, level: int) -> Level:
        """Sets the VCC monitor level, 1 to 20 (``VCC_Monitor_Config``); returns its value."""
        return self._set_level("VCC", level)

    def vcc_monitor_config_status(self) -> Level:
        """The VCC monitor level (``VCC_Monitor_Config_Status``): volts and level number."""
        return self._read_level("VCC")

    def i2c_monitor_config(self, level: int) -> Level:
        """Sets the bus monitor level, 1 to 20 (``I2C_Monitor_Config``); returns its value."""
        return self._set_level("I2C", level)

    def i2c_monitor_config_status(self) -> Level:
        """The bus monitor level (``I2C_Monitor_Config_Status``): volts and level number."""
        return self._read_level("I2C")

    # Bus direction and master -------------------------------------------------------------------
    def i2c_bus_direction(self, direction: int) -> None:
        """Sets the bus direction byte, 0 to 255 (``I2C_Bus_Direction``)."""
        self._call("I2C_Bus_Direction", self._lib.I2C_Bus_Direction,
                   integer(direction, "direction", 0, 255))

    def i2c_bus_direction_status(self) -> int:
        """The bus direction byte (``I2C_Bus_Direction_Status``)."""
        value = ctypes.c_uint8(0)
        self._call("I2C_Bus_Direction_Status", self._lib.I2C_Bus_Direction_Status,
                   ctypes.byref(value))
        return value.value

    def i2c_master_config(self, frequency: int, setting: int = 0, parameter: int = 0) -> None:
        """Configures the instrument's I2C master (``I2C_Master_Config``).

        :param frequency: the bus clock in kHz, 1 to 1000 (fast-mode plus at most).
        :param setting: the master setting byte, 0 to 255.
        :param parameter: the master parameter, 0 to 65,535.
        """
        self._call("I2C_Master_Config", self._lib.I2C_Master_Config,
                   integer(frequency, "frequency", 1, MAX_MASTER_KHZ),
                   integer(setting, "setting", 0, 255),
                   integer(parameter, "parameter", 0, 65535))

    def i2c_master_config_status(self) -> MasterConfig:
        """The master configuration (``I2C_Master_Config_status``)."""
        frequency, setting, parameter = ctypes.c_uint16(0), ctypes.c_uint8(0), ctypes.c_uint16(0)
        self._call("I2C_Master_Config_status", self._lib.I2C_Master_Config_status,
                   ctypes.byref(frequency), ctypes.byref(setting), ctypes.byref(parameter))
        return MasterConfig(frequency.value, setting.value, parameter.value)

    # Master transfers ---------------------------------------------------------------------------
    def i2c_write_packet(self, address: int, data: Any, first: int = 1, last: int = 1) -> None:
        """Sends one write request (``I2C_WritePacket``) of up to 255 bytes.

        :param address: the 8-bit write address, 0 to 255 (0xA0 for the module).
        :param data: bytes, or a sequence of integers 0 to 255.
        :param first: 1 begins with a START (repeated when the bus is held), 0 continues.
        :param last: 1 ends with a STOP, 0 keeps the bus.
        """
        self._write("I2C_WritePacket", self._lib.I2C_WritePacket, address, data, first, last)

    def i2c_master_write(self, address: int, data: Any, first: int = 1, last: int = 1) -> None:
        """Writes up to 255 bytes as one bus transfer (``I2C_Master_Write``); arguments as
        :meth:`i2c_write_packet`."""
        self._write("I2C_Master_Write", self._lib.I2C_Master_Write, address, data, first, last)

    def _write(self, name: str, function: Callable[..., int], address: int, data: Any,
               first: int, last: int) -> None:
        address = bus_address(address)
        payload = byte_string(data, "data", 255)
        first = integer(first, "first", 0, 1, flag=True)
        last = integer(last, "last", 0, 1, flag=True)
        buffer = (ctypes.c_uint8 * max(len(payload), 1)).from_buffer_copy(payload or b"\0")
        self._call(name, function, address, buffer, len(payload), first, last)

    def i2c_master_read(self, address: int, length: int, first: int = 1, last: int = 1, *,
                        partial: bool = False) -> bytes:
        """Reads ``length`` bytes, 0 to 255, from a bus device (``I2C_Master_Read``); the
        instrument sets the read bit of ``address`` itself.

        :param partial: on a short reply, return the leading bytes that certainly arrived instead
            of raising (see :meth:`read`).
        :raises ShortReply: when fewer bytes arrived (a device that does not answer gives none).
        """
        address = bus_address(address)
        length = integer(length, "length", 0, 255)
        first = integer(first, "first", 0, 1, flag=True)
        last = integer(last, "last", 0, 1, flag=True)
        return self._read_bytes("I2C_Master_Read", length, partial, lambda buffer: self._lib.
                                I2C_Master_Read(self._h(), address, buffer, length, first, last))

    def _registers(self, address: int, offset: int, length: int, partial: bool) -> bytes:
        out = b""
        while len(out) < length:
            piece = min(_READ_PIECE, length - len(out))
            self.i2c_master_write(address, [(offset + len(out)) & 0xFF], first=1, last=0)
            got = self.i2c_master_read(address, piece, partial=partial)
            out += got
            if len(got) < piece:
                break
        return out

    def _select(self, address: int, page: Optional[int],
                bank: Optional[int]) -> Optional[Tuple[int, bytes]]:
        """Selects a page (and bank) of a paged memory through bytes 127 (and 126) and checks that
        the module took it; returns what to write back afterwards, None when nothing was asked."""
        if page is None and bank is None:
            return None
        if bank is not None and not self.info.banked:
            raise ValueError(f"{self.info.name} module memory ({self.info.layout}) has no banks")
        if bank is not None:
            first, wanted = 126, bytes([integer(bank, "bank", 0, 255),
                                        integer(0 if page is None else page, "page", 0, 255)])
        else:
            first, wanted = 127, bytes([integer(page, "page", 0, 255)])
        before = self._registers(address, first, len(wanted), False)
        self.i2c_master_write(address, bytes([first]) + wanted)
        now = self._registers(address, first, len(wanted), False)
        if now != wanted:
            self.i2c_master_write(address, bytes([first]) + before)
            asked = f"bank {wanted[0]}, page 0x{wanted[1]:02x}" if bank is not None else \
                f"page 0x{wanted[0]:02x}"
            raise ValueError(f"the module at 0x{address:02x} did not select {asked}: bytes "
                             f"{first}-127 read {now.hex()} after writing {wanted.hex()}")
        return first, before

    @contextlib.contextmanager
    def _on_page(self, address: int, page: Optional[int], bank: Optional[int]) -> Iterator[None]:
        """The body runs with the page (and bank) selected; what was selected before is selected
        again afterwards. When the body fails, its error is the one that is raised."""
        with self._lock:
            selected = self._select(address, page, bank)
            try:
                yield
            except BaseException:
                if selected is not None:
                    with contextlib.suppress(Exception):
                        self.i2c_master_write(address, bytes([selected[0]]) + selected[1])
                raise
            if selected is not None:
                self.i2c_master_write(address, bytes([selected[0]]) + selected[1])

    def read(self, address: int, offset: int, length: int, *, page: Optional[int] = None,
             bank: Optional[int] = None, partial: bool = False) -> bytes:
        """Reads ``length`` bytes (1 to 256) from register ``offset`` (0 to 255) of the device at
        ``address``: the offset is written with the bus kept, then read with a repeated START, in
        pieces of 128 as ``korvel i2c read`` does.

        :param address: a 7-bit address (0x00 to 0x7f: 0x50 is the module's memory) or an even
            8-bit write address (0x80 to 0xfe: 0xA0), as ``korvel i2c read`` takes ADDR.

        :param page, bank: select this upper page (and, on CMIS memories, this bank) first by
            writing bytes 127 (and 126), check that the module took it, and select again what was
            selected before afterwards. A memory without pages (the flat SFF-8472 memories of
            the simulated SFP) does not take the page, which is refused.
        :param partial: on a short reply, return only the leading bytes that certainly arrived
            (possibly none) instead of raising. The library does not say how many bytes came, so
            the buffer is filled with a marker pattern first and the bytes from the first
            position where it still holds the marker on are left out: a byte that arrived but
            happens to equal the marker there is dropped too, never one that did not arrive.
        :raises ShortReply: when fewer bytes arrived than asked for, e.g. from an address that
            does not answer, and ``partial`` is false.
        :raises TransferError: when a transfer was not done.
        :raises ValueError: for arguments out of range (offset and length within 0 to 255), a
            bank on a memory without banks, or a page the module does not select.
        """
        address = bus_address(address)
        offset = integer(offset, "offset", 0, 255)
        length = integer(length, "length", 1, MAX_READ_LENGTH)
        if offset + length > MAX_READ_LENGTH:
            raise ValueError(f"length must be at most {MAX_READ_LENGTH - offset} from offset "
                             f"{offset} (offsets end at 255), not {length}")
        with self._on_page(address, page, bank):
            return self._registers(address, offset, length, partial)

    def write(self, address: int, offset: int, data: Any, *, page: Optional[int] = None,
              bank: Optional[int] = None) -> None:
        """Writes ``data`` (up to 254 bytes) from register ``offset`` on, in one transfer: the
        offset, then the data. ``page`` and ``bank`` as for :meth:`read`."""
        address = bus_address(address)
        offset = integer(offset, "offset", 0, 255)
        payload = byte_string(data, "data", min(254, MAX_READ_LENGTH - offset))
        with self._on_page(address, page, bank):
            self.i2c_master_write(address, bytes([offset]) + payload)

    def module(self, *, hex: bool = False) -> "ModuleDescription":
        """Reads the module behind the instrument and describes it as ``korvel module`` does,
        with the same code: identity, every enumerated field in words, per-lane diagnostics
        with their units, alarm and warning flags, thresholds (SFF-8472, SFF-8636 or CMIS, by
        the identifier byte). Upper pages are selected as the description needs them, checked,
        and page 00h (bank 0) is selected again afterwards.

        :param hex: also every half-page read, with its bytes (as ``korvel module --hex``).
        :returns: a :class:`~korvel.module.ModuleDescription`: the description as a dict, with
            its text lines as ``.text``.
        :raises TransferError: when the module's lower memory at 0xA0 cannot be read; pages
            that cannot be are listed as "unavailable" instead.
        """
        from .module import read_module

        with self._lock:
            return read_module(self, hex=hex)

    def i2c_read(self, address: int, offset: int, length: int, **options: Any) -> bytes:
        """The same as :meth:`read`."""
        return self.read(address, offset, length, **options)

    def i2c_write(self, address: int, offset: int, data: Any, **options: Any) -> None:
        """The same as :meth:`write`."""
        self.write(address, offset, data, **options)

    # Slave emulation ----------------------------------------------------------------------------
    def i2c_slave_config(self, setting: int, parameter: int) -> None:
        """Configures the emulated slave (``I2C_Slave_Config``): setting 0 to 255, parameter 0 to
        65,535."""
        self._call("I2C_Slave_Config", self._lib.I2C_Slave_Config,
                   integer(setting, "setting", 0, 255), integer(parameter, "parameter", 0, 65535))

    def i2c_slave_config_status(self) -> SlaveConfig:
        """The emulated slave's configuration (``I2C_Slave_Config_Status``)."""
        setting, parameter = ctypes.c_uint8(0), ctypes.c_uint16(0)
        self._call("I2C_Slave_Config_Status", self._lib.I2C_Slave_Config_Status,
                   ctypes.byref(setting), ctypes.byref(parameter))
        return SlaveConfig(setting.value, parameter.value)

    def _bank(self, bank: int) -> int:
        if not self.info.eeprom_banks:
            if integer(bank, "bank", 0, 255):
                raise ValueError(f"{self.info.name} instruments have one EEPROM without banks; "
                                 "bank is used by SFP only")
            return 0
        return integer(bank, "bank", 0, self.info.eeprom_banks - 1)

    def eeprom_read(self, offset: int, *, length: int = 1, bank: int = 0) -> bytes:
        """Reads ``length`` bytes of the emulated EEPROM from ``offset`` on, one request each
        (``I2C_Slave_EEPROM_Read``).

        :param bank: the EEPROM bank, SFP only: 0 (A0h) or 1 (A2h).
        :raises ValueError: when the bytes run past the 256-byte EEPROM.
        """
        offset = integer(offset, "offset", 0, 255)
        length = integer(length, "length", 1, 256)
        bank = self._bank(bank)
        if offset + length > 256:
            raise ValueError(f"offset {offset} and length {length} run past the 256-byte EEPROM")
        out = bytearray()
        for i in range(length):
            value = ctypes.c_uint8(0)
            self._call("I2C_Slave_EEPROM_Read", self._lib.I2C_Slave_EEPROM_Read, offset + i,
                       ctypes.byref(value), bank)
            out.append(value.value)
        return bytes(out)

    def eeprom_write(self, offset: int, data: Any, *, bank: int = 0) -> None:
        """Writes ``data`` (an integer 0 to 255 for one byte, or bytes) to the emulated EEPROM
        from ``offset`` on, one request each (``I2C_Slave_EEPROM_Write``). ``bank`` as for
        :meth:`eeprom_read`."""
        offset = integer(offset, "offset", 0, 255)
        bank = self._bank(bank)
        if isinstance(data, int) or isinstance(data, np.integer):
            payload = bytes([integer(data, "data", 0, 255)])
        else:
            payload = byte_string(data, "data", 256)
        if offset + len(payload) > 256:
            raise ValueError(f"offset {offset} and {len(payload)} bytes run past the 256-byte "
                             "EEPROM")
        for i, value in enumerate(payload):
            self._call("I2C_Slave_EEPROM_Write", self._lib.I2C_Slave_EEPROM_Write, offset + i,
                       value, bank)

    # Sideband signals ---------------------------------------------------------------------------
    def _pin(self, signal: Name) -> int:
        return indexed(signal, "signal", self.info.pin_signals, self.info.name, "signal")

    def _mode_signal(self, signal: Name) -> int:
        return indexed(signal, "signal", self.info.mode_signals, self.info.name, "mode signal")

    def sig_mode(self, signal: Name, mode: int) -> None:
        """Sets a signal's mode, 0 or 1 (``Sig_Mode``); ``signal`` by index or name among
        ``info.mode_signals`` (OSFP: its two lines "LPWn/PRSn" and "INT/RSTn")."""
        self._call("Sig_Mode", self._lib.Sig_Mode, self._mode_signal(signal),
                   integer(mode, "mode", 0, 1, flag=True))

    def sig_mode_status(self, signal: Name) -> int:
        """A signal's mode (``Sig_Mode_Status``); ``signal`` as for :meth:`sig_mode`."""
        value = ctypes.c_uint8(0)
        self._call("Sig_Mode_Status", self._lib.Sig_Mode_Status, self._mode_signal(signal),
                   ctypes.byref(value))
        return value.value

    def sig_drive(self, signal: Name, state: int) -> None:
        """Drives a signal to ``state``, 0 or 1 (``Sig_Drive``); ``signal`` by index or name
        among ``info.pin_signals``, e.g. ``sig_drive("TX_Disable", 1)``."""
        self._call("Sig_Drive", self._lib.Sig_Drive, self._pin(signal),
                   integer(state, "state", 0, 1, flag=True))

    def sig_read(self, signal: Name) -> int:
        """A signal's present state (``Sig_Read``); ``signal`` as for :meth:`sig_drive`."""
        value = ctypes.c_uint8(0)
        self._call("Sig_Read", self._lib.Sig_Read, self._pin(signal), ctypes.byref(value))
        return value.value

    def sig_meas_pullup(self, signal: Name) -> int:
        """The pull-up of a signal in ohms (``Sig_Meas_PullUP``); ``signal`` by index or name
        among the family's measurement points (``info.pull_up_signals``).

        :raises ValueError: on OSFP, whose instrument measures no signal pull-ups.
        """
        if not self.info.pull_up_signals:
            raise ValueError(f"{self.info.name} instruments do not measure signal pull-ups")
        index = indexed(signal, "signal", self.info.pull_up_signals, self.info.name,
                        "pull-up measurement point")
        value = ctypes.c_uint16(0)
        self._call("Sig_Meas_PullUP", self._lib.Sig_Meas_PullUP, index, ctypes.byref(value))
        return value.value

    def i2c_bus_meas_pullup(self, line: Name) -> int:
        """The pull-up of a bus line in ohms (``I2C_Bus_Meas_PullUP``): 0 or "SCL", 1 or "SDA"."""
        index = indexed(line, "line", self.info.bus_lines, self.info.name, "bus line")
        value = ctypes.c_uint16(0)
        self._call("I2C_Bus_Meas_PullUP", self._lib.I2C_Bus_Meas_PullUP, index, ctypes.byref(value))
        return value.value


def _u16p(array: np.ndarray):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16))


def _certainly_arrived(buffer: bytes) -> bytes:
    """The leading bytes of a short read's buffer that must have arrived: the reply fills the
    buffer from its start, so everything before the last position that differs from the marker
    came from the instrument."""
    marker = _MARKER[:len(buffer)]
    end = len(buffer)
    while end > 0 and buffer[end - 1] == marker[end - 1]:
        end -= 1
    return buffer[:end]
