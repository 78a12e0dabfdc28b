"""Finding, loading and declaring the korvel libraries (ctypes).

Three libraries: the driver library (``libkorvel.so``, ``korvel.dll``), the simulated bench
(``libkorvel-sim.so``, ``korvel-sim.dll``; the same 36 exports) and the decode library
(``libkorvel-decode.so``, ``korvel-decode.dll``). :func:`find_library` looks, in order:

1. in each folder of ``$KORVEL_LIB_DIR`` (``os.pathsep``-separated);
2. beside the package, and on Windows beside its folder and in the bundle's ``bin`` folder
   (``python/korvel`` and ``bin`` side by side in the unpacked bundle);
3. in the build trees of a source checkout, when the package is imported from one;
4. in a virtual environment's own ``lib`` folder, where ``cmake --install --prefix <venv>`` puts
   the libraries (before the system's, as the environment's packages come first);
5. through the system's library search: the loader's cache and ``LD_LIBRARY_PATH`` on Linux
   (``ctypes.util.find_library``), the folders of ``PATH`` on Windows;
6. in the folders ``cmake --install`` and Debian's packages put libraries in: this Python's
   prefix, ``~/.local/lib``, ``/usr/local/lib``, ``/usr/lib/<triplet>``.

On Windows the folder of a DLL found is added with ``os.add_dll_directory`` before it loads.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from .errors import LibraryNotFound

__all__ = ["find_library", "load", "EXPORTS", "LibraryNotFound"]

_c_double_p = ctypes.POINTER(ctypes.c_double)
_c_int32_p = ctypes.POINTER(ctypes.c_int32)
_c_uint8_p = ctypes.POINTER(ctypes.c_uint8)
_c_uint16_p = ctypes.POINTER(ctypes.c_uint16)
_handle = ctypes.c_void_p

i32, u8, u16, u32, dbl = ctypes.c_int32, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_double

#: Every export of the driver library with its result and argument types, as korvel.h declares
#: them (a test compares the two).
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

_BASE_NAMES = {"driver": "korvel", "sim": "korvel-sim", "decode": "korvel-decode"}
_KIND_TEXT = {"driver": "driver library", "sim": "simulated bench's library",
              "decode": "decode library"}


def _platform() -> str:
    return sys.platform


def _package_dir() -> Path:
    return Path(__file__).resolve().parent


def file_names(kind: str, platform: Optional[str] = None) -> List[str]:
    """The file names the library of ``kind`` ("driver", "sim" or "decode") has on a platform."""
    base = _BASE_NAMES[kind]
    platform = platform or _platform()
    if platform == "win32":
        return [f"{base}.dll"]
    if platform == "darwin":
        return [f"lib{base}.dylib", f"lib{base}.0.dylib"]
    return [f"lib{base}.so", f"lib{base}.so.0"]


def _in_folder(folder: Path, kind: str) -> Optional[Path]:
    for name in file_names(kind):
        path = folder / name
        if path.is_file():
            return path
    if _platform() not in ("win32", "darwin"):
        # Another ABI version than the one spelled out: lib<name>.so.<N>, the shortest first.
        versions = sorted(folder.glob(f"lib{_BASE_NAMES[kind]}.so.[0-9]*"), key=lambda p: len(p.name))
        for path in versions:
            if path.is_file():
                return path
    return None


def _multiarch() -> Optional[str]:
    triplet = sysconfig.get_config_var("MULTIARCH")
    return triplet if isinstance(triplet, str) and triplet else None


def _search_folders(kind: str) -> List[Tuple[Path, str]]:
    """Every folder searched before and after the system's own search, with why."""
    before: List[Tuple[Path, str]] = []
    platform = _platform()
    separator = ";" if platform == "win32" else os.pathsep
    for entry in filter(None, os.environ.get("KORVEL_LIB_DIR", "").split(separator)):
        before.append((Path(entry), "KORVEL_LIB_DIR"))
    package = _package_dir()
    before.append((package, "beside the package"))
    if platform == "win32":
        before.append((package.parent, "beside the package's folder"))
        before.append((package.parent.parent / "bin", "the bundle's bin folder"))
    root = package.parent.parent
    if (root / "CMakeLists.txt").is_file() and (root / "python" / "korvel").is_dir():
        for preset in ("dev", "release", "asan"):
            folder = root / "build" / preset / "src"
            before.append((folder / "decode_api" if kind == "decode" else folder,
                           f"the source checkout's {preset} build"))
    if sys.prefix != getattr(sys, "base_prefix", sys.prefix) and platform != "win32":
        # A virtual environment's own libraries (`cmake --install --prefix <venv>`) come before
        # the system's, as its packages do.
        before.append((Path(sys.prefix) / "lib", "this virtual environment"))
    return before


def _install_folders() -> List[Tuple[Path, str]]:
    if _platform() == "win32":
        return []
    folders = [Path.home() / ".local" / "lib", Path("/usr/local/lib")]
    triplet = _multiarch()
    if triplet:
        folders += [Path("/usr/local/lib") / triplet, Path("/usr/lib") / triplet]
    folders += [Path("/usr/lib64"), Path("/usr/lib"), Path(sys.prefix) / "lib"]
    seen, out = set(), []
    for folder in folders:
        if folder not in seen:
            seen.add(folder)
            out.append((folder, "an install prefix"))
    return out


def _system_path_folders() -> List[Path]:
    if _platform() != "win32":
        return []
    return [Path(entry) for entry in os.environ.get("PATH", "").split(";") if entry]


def find_library(kind: str) -> str:
    """The path of the driver ("driver"), simulated bench ("sim") or decode ("decode") library.

    :raises LibraryNotFound: naming every existing place that was searched and what to install.
    :raises ValueError: for another ``kind``.
    """
    if kind not in _BASE_NAMES:
        raise ValueError(f"kind must be one of {', '.join(_BASE_NAMES)}, not {kind!r}")
    looked: List[str] = []

    def search(folders) -> Optional[str]:
        for folder, why in folders:
            if why == "KORVEL_LIB_DIR" and not folder.is_dir():
                looked.append(f"{folder} (KORVEL_LIB_DIR, not a folder)")
                continue
            if not folder.is_dir():
                continue  # only real places are worth naming
            found = _in_folder(folder, kind)
            if found:
                return str(found)
            looked.append(f"{folder} ({why})")
        return None

    found = search(_search_folders(kind))
    if found:
        return found
    platform = _platform()
    if platform == "win32":
        found = search((folder, "PATH") for folder in _system_path_folders())
        if found:
            return found
        system = "the folders of PATH"
    else:
        name = ctypes.util.find_library(_BASE_NAMES[kind])
        if name:
            return name
        system = ("the loader's cache and LD_LIBRARY_PATH" if platform != "darwin"
                  else "the loader's search path")
    found = search(_install_folders())
    if found:
        return found
    wanted = file_names(kind)[0]
    places = "".join(f"\n  {place}" for place in looked)
    if platform == "win32":
        how = ("Unpack korvel's Windows bundle and use the python folder beside its bin folder, "
               "or add the folder that holds the DLLs to PATH")
    else:
        how = ("Install korvel's libraries: its Debian packages, or from a build of korvel "
               "`sudo cmake --install build` (into /usr/local/lib)")
        if sys.prefix != getattr(sys, "base_prefix", sys.prefix):
            how += f" or `cmake --install build --prefix {sys.prefix}` (into this virtual environment)"
    raise LibraryNotFound(
        f"korvel: cannot find the {_KIND_TEXT[kind]} ({wanted}). Searched:{places}\n"
        f"  and {system}.\n{how}; or set KORVEL_LIB_DIR to the folder that holds {wanted}.")


_dll_directories: list = []  # os.add_dll_directory cookies, kept for the process's life
_loaded: Dict[str, ctypes.CDLL] = {}
_declared: set = set()
_load_lock = threading.Lock()


def open_library(path: str) -> ctypes.CDLL:
    """Loads the shared library at ``path`` with its own symbol scope (the driver and simulated
    libraries export the same names)."""
    if _platform() == "win32":
        folder = os.path.dirname(os.path.abspath(path))
        if hasattr(os, "add_dll_directory") and os.path.isdir(folder):
            _dll_directories.append(os.add_dll_directory(folder))
        return ctypes.WinDLL(path)  # the exports' stdcall is the x64 convention itself
    return ctypes.CDLL(path)


def declare(lib: ctypes.CDLL, table: dict) -> ctypes.CDLL:
    """Gives every function of ``table`` (name: (result type, argument types)) its types.

    :raises LibraryNotFound: when the library lacks one of them (an older korvel).
    """
    for name, (restype, argtypes) in table.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFound(
                f"korvel: {lib._name} has no {name}: it is older than this Python package. Install "
                f"the korvel libraries of the same version, or set KORVEL_LIB_DIR to the folder "
                f"that holds them.") from None
        function.restype = restype
        function.argtypes = argtypes
    return lib


def load_kind(kind: str, path: Optional[str] = None) -> ctypes.CDLL:
    """The library of ``kind`` ("driver", "sim", "decode"), or the file ``path``, loaded once."""
    key = path or kind
    with _load_lock:
        if key not in _loaded:
            _loaded[key] = open_library(path or find_library(kind))
        return _loaded[key]


def load(simulated: bool = False, path: Optional[str] = None) -> ctypes.CDLL:
    """The driver library, or with ``simulated=True`` the simulated bench's, loaded once and with
    every export declared. ``path`` names a library file to use instead of searching."""
    lib = load_kind("sim" if simulated else "driver", path)
    with _load_lock:
        if id(lib) not in _declared:
            declare(lib, EXPORTS)
            _declared.add(id(lib))
    return lib
