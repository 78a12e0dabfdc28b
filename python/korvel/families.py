"""The five instrument families and what sets each apart: names of signals, channels and lines.

This module is the binding's one table of the families. The signal indices and codes are those of
the driver library's maps; the names are the form factors' own low-speed pin names, the same the
command-line tool prints (``korvel -f FAMILY signal list``)::

    >>> korvel.families.info("sfp").pin_signals
    ('TX_Fault', 'TX_Disable', 'MOD_ABS', 'RS0', 'RX_LOS', 'RS1')
"""

from __future__ import annotations

import enum
import operator
from dataclasses import dataclass
from typing import Tuple, Union

__all__ = ["Family", "FamilyInfo", "FAMILIES", "info"]


class Family(enum.IntEnum):
    """An instrument family: the ``familyType`` of ``CreateAnalyzerWrapper``.

    :meth:`parse` accepts the member, its number, or a name as the command-line tool spells it
    (``"qsfp-dd"``, ``"QSFP_DD"``; case is ignored).
    """

    QSFP = 0
    QSFP_DD = 1
    SFP = 2
    OSFP = 3
    SFP_DD = 4

    @classmethod
    def parse(cls, value: Union["Family", int, str]) -> "Family":
        """The family named by ``value``.

        :raises ValueError: for a number other than 0 to 4 or an unknown name.
        :raises TypeError: for anything that is neither a number nor a name.
        """
        if isinstance(value, Family):
            return value
        if not isinstance(value, str):
            if isinstance(value, bool):
                raise TypeError("family must be a name or a number, not a bool")
            try:
                number = operator.index(value)
            except TypeError:
                raise TypeError(
                    f"family must be a name or a number, not {type(value).__name__}") from None
            try:
                return cls(number)
            except ValueError:
                raise ValueError(f"family must be 0 to 4 ({_choices()}), not {number}") from None
        key = value.strip().upper().replace("-", "_")
        try:
            return cls[key]
        except KeyError:
            raise ValueError(f"unknown family {value!r} (choose one of {_choices()})") from None


@dataclass(frozen=True)
class FamilyInfo:
    """What the binding knows of one family's instrument and the module behind it.

    Every tuple lists names in the order of the host's index, so ``pin_signals.index(name)`` is
    the ``signal`` argument of ``Sig_Drive`` and ``Sig_Read``.
    """

    family: Family
    name: str  #: "QSFP-DD", as the tool and the driver library print it
    option: str  #: "qsfp-dd", as the tool's --family takes it
    layout: str  #: the module's memory map: "SFF-8472", "SFF-8636" or "CMIS"
    lanes: int
    vcc_channels: Tuple[str, ...]  #: VCC_Monitor channels 0, 1, ...
    pin_signals: Tuple[str, ...]  #: Sig_Drive / Sig_Read / Sig_Monitor signals
    mode_signals: Tuple[str, ...]  #: Sig_Mode / Sig_Mode_Status signals
    pull_up_signals: Tuple[str, ...]  #: Sig_Meas_PullUP points (empty: not offered)
    analogue_signals: Tuple[str, ...]  #: Sig_Analogue_Monitor signals (empty: not offered)
    first_pin_code: int  #: the instrument's code of pin signal 0, for Sig_Monitor
    offers_signal_monitor: bool  #: Sig_Monitor
    eeprom_banks: int  #: banks of the emulated EEPROM (SFP: A0h and A2h); 0: no bank byte
    bus_lines: Tuple[str, ...] = ("SCL", "SDA")  #: I2C_Bus_Meas_PullUP lines 0 and 1

    @property
    def eeprom_has_bank(self) -> bool:
        """True when the emulated EEPROM takes a bank byte (SFP)."""
        return self.eeprom_banks > 0

    @property
    def paged(self) -> bool:
        """True when the module's memory has upper pages selected by byte 127."""
        return self.layout != "SFF-8472"

    @property
    def banked(self) -> bool:
        """True when the module's memory has banks selected by byte 126 (CMIS)."""
        return self.layout == "CMIS"

    def pin_code(self, signal: int) -> int:
        """The instrument's code of pin signal ``signal`` (what ``Sig_Monitor`` takes)."""
        return self.first_pin_code + signal


_QSFP_PINS = ("ModSelL", "ResetL", "LPMode", "ModPrsL", "IntL")
_SFP_PINS = ("TX_Fault", "TX_Disable", "MOD_ABS", "RS0", "RX_LOS", "RS1")
_SFP_DD_PINS = ("TxFault0", "TxDisable0", "ModPrsL", "RS0", "RxLOS0", "RS1", "IntL", "TxFault1",
                "TxDisable1", "RxLOS1", "LPMode", "ResetL", "ePPS", "Reserved")
# OSFP multiplexes a host and a module signal on each of its two control lines.
_OSFP_PINS = ("INT", "RSTn", "PRSn", "LPWn")

FAMILIES: Tuple[FamilyInfo, ...] = (
    FamilyInfo(Family.QSFP, "QSFP", "qsfp", "SFF-8636", 4, ("VccRx", "Vcc1", "VccTx"),
               _QSFP_PINS, _QSFP_PINS, ("ModSelL", "ResetL"), (), 8, True, 0),
    FamilyInfo(Family.QSFP_DD, "QSFP-DD", "qsfp-dd", "CMIS", 8, ("VccRx", "Vcc1", "VccTx"),
               _QSFP_PINS, _QSFP_PINS, ("ModSelL", "ResetL"), (), 8, True, 0),
    FamilyInfo(Family.SFP, "SFP", "sfp", "SFF-8472", 1, ("VccR", "VccT"),
               _SFP_PINS, _SFP_PINS, ("TX_Fault", "RS0", "RX_LOS"), (), 7, True, 2),
    FamilyInfo(Family.OSFP, "OSFP", "osfp", "CMIS", 8, ("Vcc",),
               _OSFP_PINS, ("LPWn/PRSn", "INT/RSTn"), (),
               ("INT/RSTn", "RSTn_drive", "LPWn/PRSn", "LPWn_drive"), 10, False, 0),
    FamilyInfo(Family.SFP_DD, "SFP-DD", "sfp-dd", "CMIS", 2, ("VccR", "VccT"),
               _SFP_DD_PINS, _SFP_DD_PINS, ("TxFault0", "ModPrsL", "RxLOS0", "TxFault1"), (),
               7, True, 0),
)
"""One row per family, in the order of :class:`Family`."""


def _choices() -> str:
    return ", ".join(row.option for row in FAMILIES)


def info(family: Union[Family, int, str]) -> FamilyInfo:
    """The row of ``family`` (a :class:`Family`, its number or its name)."""
    return FAMILIES[Family.parse(family)]
