"""Finding, loading and declaring the korvel libraries (ctypes)."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import List, Optional

_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_int32_p = ctypes.POINTER(ctypes.c_int32)
_c_uint8_p = ctypes.POINTER(ctypes.c_uint8)
_c_uint16_p = ctypes.POINTER(ctypes.c_uint16)
_handle = ctypes.c_void_p

i32, u8, u16, u32, dbl = ctypes.c_int32, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_double

# Every export with its exact argument and result types.
EXPORTS = {
    "CreateAnalyzerWrapper": (_handle, [i32]),
    "DestroyAnalyzerWrapper": (None, [_handle]),
    "OpenUSBPort": (i32, [_handle]),
    "CloseUSBPort": (ctypes.c_bool, [_handle]),
    "GetDeviceCount": (i32, [_handle]),
    "Ping": (i32, [_handle, _c_uint8_p]),
    "VCC_Monitor": (i32, [_handle, u8, u16, _c_uint16_p]),
    "VCC_Monitor_Config": (i32, [_handle, u8, _c_double_p]),
    "VCC_Monitor_Config_Status": (i32, [_handle, _c_double_p]),
    "I2C_Monitor": (i32, [_handle, u8, u32, _c_uint16_p, _c_uint16_p]),
    "I2C_Monitor_Config": (i32, [_handle, u8, _c_double_p]),
    "I2C_Monitor_Config_Status": (i32, [_handle, _c_double_p]),
    "I2C_Bus_Direction": (i32, [_handle, u8]),
    "I2C_Bus_Direction_Status": (i32, [_handle, _c_uint8_p]),
    "I2C_Master_Config": (i32, [_handle, u16, u8, u16]),
    "I2C_Master_Config_status": (i32, [_handle, _c_uint16_p, _c_uint8_p, _c_uint16_p]),
    "I2C_WritePacket": (i32, [_handle, u8, _c_uint8_p, u8, u8, u8]),
    "I2C_Master_Write": (i32, [_handle, u8, _c_uint8_p, u8, u8, u8]),
    "I2C_Master_Read": (i32, [_handle, u8, _c_uint8_p, u8, u8, u8]),
    "I2C_Slave_Config_Status": (i32, [_handle, _c_uint8_p, _c_uint16_p]),
    "I2C_Slave_Config": (i32, [_handle, u8, u16]),
    "I2C_Slave_EEPROM_Write": (i32, [_handle, u8, u8, u8]),
    "I2C_Slave_EEPROM_Read": (i32, [_handle, u8, _c_uint8_p, u8]),
    "Sig_Mode": (i32, [_handle, u8, u8]),
    "Sig_Mode_Status": (i32, [_handle, u8, _c_uint8_p]),
    "Sig_Monitor": (i32, [_handle, u8, u16, _c_uint16_p]),
    "Sig_Drive": (i32, [_handle, u8, u8]),
    "Sig_Read": (i32, [_handle, u8, _c_uint8_p]),
    "Sig_Meas_PullUP": (i32, [_handle, u8, _c_uint16_p]),
    "I2C_Bus_Meas_PullUP": (i32, [_handle, u8, _c_uint16_p]),
    "Sig_Analogue_Monitor": (i32, [_handle, u8, u16, _c_uint16_p]),
    "I2C_Get_Edges": (i32, [_handle, _c_double_p, _c_double_p, _c_double_p, i32, _c_double_p,
                            _c_double_p, _c_double_p, _c_double_p, _c_int32_p]),
    "I2C_ConvertYdataToBinary": (i32, [_handle, _c_double_p, _c_double_p, _c_double_p, _c_int32_p,
                                       i32, dbl, _c_int32_p]),
    "I2C_Get_Packets": (i32, [_handle, _c_double_p, i32, _c_double_p, i32, _c_double_p, _c_int32_p,
                              i32, ctypes.c_char_p, _c_double_p]),
    "I2C_ClockStretching": (i32, [_handle, dbl, _c_double_p, i32, _c_double_p, i32, _c_double_p,
                                  i32, _c_double_p]),
    "I2C_GetPacket_Direct": (i32, [_handle, _c_double_p, _c_double_p, _c_double_p, i32,
                                   _c_double_p, _c_int32_p, _c_double_p, _c_int32_p, _c_double_p,
                                   _c_int32_p, ctypes.c_char_p]),
}

if sys.platform == "win32":
    _NAMES = {"driver": ["korvel.dll"], "sim": ["korvel-sim.dll"], "decode": ["korvel-decode.dll"]}
elif sys.platform == "darwin":
    _NAMES = {"driver": ["libkorvel.dylib"], "sim": ["libkorvel-sim.dylib"], "decode": ["libkorvel-decode.dylib"]}
else:
    _NAMES = {
        "driver": ["libkorvel.so", "libkorvel.so.0"],
        "sim": ["libkorvel-sim.so", "libkorvel-sim.so.0"],
        "decode": ["libkorvel-decode.so", "libkorvel-decode.so.0"],
    }
_SYSTEM_NAMES = {"driver": "korvel", "sim": "korvel-sim", "decode": "korvel-decode"}
_KIND_TEXT = {"driver": "driver", "sim": "simulation", "decode": "bus decoder"}


class LibraryNotFound(OSError):
    """Neither the named folders nor the system's library path hold the library."""


def _candidate_folders() -> List[Path]:
    folders: List[Path] = []
    env = os.environ.get("KORVEL_LIB_DIR")
    if env:
        folders.append(Path(env))
    package = Path(__file__).resolve().parent
    folders.append(package)
    # A source checkout: python/korvel -> the build trees of the presets.
    root = package.parent.parent
    for preset in ("dev", "release", "asan"):
        folders.append(root / "build" / preset / "src")
    return folders


def find_library(kind: str) -> str:
    """The path (or system name) of the driver ('driver'), simulation ('sim') or bus decoder
    ('decode') library."""
    looked: List[str] = []
    folders = _candidate_folders()
    if kind == "decode":  # it sits in a folder of its own in the build tree
        folders = [f for base in folders for f in (base, base / "decode_api")]
    for folder in folders:
        for name in _NAMES[kind]:
            path = folder / name
            looked.append(str(path))
            if path.is_file():
                return str(path)
    system = ctypes.util.find_library(_SYSTEM_NAMES[kind])
    if system:
        return system
    looked.append("the system's library path")
    raise LibraryNotFound(
        f"korvel: cannot find the {_KIND_TEXT[kind]} library; looked in: "
        + ", ".join(looked)
    )


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, (restype, argtypes) in EXPORTS.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_loaded = {}


def load(simulated: bool = False, path: Optional[str] = None) -> ctypes.CDLL:
    """Loads (once) and declares the driver library or, with simulated=True, the simulation one."""
    kind = "sim" if simulated else "driver"
    key = path or kind
    if key not in _loaded:
        location = path or find_library(kind)
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
        _loaded[key] = _declare(loader(location))
    return _loaded[key]
