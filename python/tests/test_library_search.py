import ctypes
import os
import shutil
import sys
from pathlib import Path

import pytest

import korvel
from korvel import _native


@pytest.fixture
def nowhere(monkeypatch, tmp_path):
    """A search that finds nothing unless a test puts a library somewhere: no KORVEL_LIB_DIR, a
    package outside any source checkout, an empty prefix, nothing on the system's search."""
    package = tmp_path / "site-packages" / "korvel"
    package.mkdir(parents=True)
    monkeypatch.delenv("KORVEL_LIB_DIR", raising=False)
    monkeypatch.setattr(_native, "_package_dir", lambda: package)
    monkeypatch.setattr(_native.ctypes.util, "find_library", lambda name: None)
    monkeypatch.setattr(_native.sys, "prefix", str(tmp_path / "prefix"))
    monkeypatch.setattr(_native.sys, "base_prefix", str(tmp_path / "prefix"))
    monkeypatch.setattr(_native, "_install_folders", lambda: [
        (Path(sys.prefix) / "lib", "an install prefix")])
    return tmp_path


def _touch(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")
    return path


@pytest.fixture
def windows(monkeypatch, nowhere):
    """The platform faked as Windows: the bundle's layout, python/korvel beside bin/."""
    package = nowhere / "bundle" / "python" / "korvel"
    package.mkdir(parents=True)
    monkeypatch.setattr(_native, "_platform", lambda: "win32")
    monkeypatch.setattr(_native, "_package_dir", lambda: package)
    monkeypatch.setenv("PATH", "")
    return nowhere


@pytest.mark.parametrize("kind, name", [("driver", "korvel.dll"), ("sim", "korvel-sim.dll"),
                                        ("decode", "korvel-decode.dll")])
def test_windows_finds_the_dlls_in_the_bundles_bin_folder(windows, kind, name):
    dll = _touch(windows / "bundle" / "bin" / name)
    assert korvel.find_library(kind) == str(dll)


@pytest.mark.parametrize("folder", [("python", "korvel"), ("python",)])
def test_windows_finds_a_dll_beside_the_package_before_the_bundle(windows, folder):
    beside = _touch(windows.joinpath("bundle", *folder, "korvel-sim.dll"))
    _touch(windows / "bundle" / "bin" / "korvel-sim.dll")
    assert korvel.find_library("sim") == str(beside)


def test_windows_searches_the_folders_of_path_split_by_semicolons(windows, monkeypatch):
    dll = _touch(windows / "Program Files" / "korvel" / "bin" / "korvel.dll")
    monkeypatch.setenv("PATH", f"C:\\Windows\\System32;{dll.parent};")
    assert korvel.find_library("driver") == str(dll)


def test_windows_adds_the_dll_folder_to_the_search_before_loading(windows, monkeypatch):
    dll = _touch(windows / "bundle" / "bin" / "korvel-decode.dll")
    added, loaded = [], []
    monkeypatch.setattr(os, "add_dll_directory", lambda folder: added.append(folder) or folder,
                        raising=False)
    monkeypatch.setattr(ctypes, "WinDLL", lambda path: loaded.append(path) or "lib", raising=False)
    assert _native.open_library(korvel.find_library("decode")) == "lib"
    assert added == [str(dll.parent)] and loaded == [str(dll)]


@pytest.fixture(scope="session")
def built_sim_library() -> Path:
    """The file of the simulated bench's library this test run uses."""
    korvel.load(simulated=True)
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            if "libkorvel-sim.so" in line:
                return Path(line.split()[-1])
    pytest.skip("no /proc/self/maps to find the loaded library")


def test_an_installed_library_is_found_without_any_setting(built_sim_library, nowhere):
    """As after `cmake --install build --prefix <venv>`: the library in the prefix's lib."""
    installed = nowhere / "prefix" / "lib" / "libkorvel-sim.so.0"
    installed.parent.mkdir(parents=True)
    shutil.copy(built_sim_library, installed)
    found = korvel.find_library("sim")
    assert found == str(installed)
    lib = ctypes.CDLL(found)
    lib.CreateAnalyzerWrapper.restype = ctypes.c_void_p
    lib.DestroyAnalyzerWrapper.argtypes = [ctypes.c_void_p]
    handle = lib.CreateAnalyzerWrapper(2)
    assert handle
    lib.DestroyAnalyzerWrapper(handle)


def test_the_system_search_answers_before_the_install_prefixes(nowhere, monkeypatch):
    monkeypatch.setattr(_native.ctypes.util, "find_library",
                        lambda name: f"lib{name}.so.0" if name == "korvel" else None)
    assert korvel.find_library("driver") == "libkorvel.so.0"


def test_a_virtual_environments_own_libraries_come_before_the_systems(nowhere, monkeypatch):
    venv = nowhere / "venv"
    installed = _touch(venv / "lib" / "libkorvel-decode.so.0")
    monkeypatch.setattr(_native.sys, "prefix", str(venv))
    monkeypatch.setattr(_native.ctypes.util, "find_library", lambda name: f"lib{name}.so.0")
    assert korvel.find_library("decode") == str(installed)


def test_a_library_older_than_the_package_is_named_not_a_crash(built_sim_library):
    old = ctypes.CDLL(str(built_sim_library))
    with pytest.raises(korvel.LibraryNotFound, match="has no korvel_decode_copy_segments: it is older"):
        _native.declare(old, {"korvel_decode_copy_segments": (None, [])})


def test_the_install_prefixes_include_the_debian_layout():
    folders = [str(folder) for folder, _ in _native._install_folders()]
    triplet = _native._multiarch()
    assert "/usr/local/lib" in folders and str(Path(sys.prefix) / "lib") in folders
    if triplet:
        assert f"/usr/lib/{triplet}" in folders


def test_the_error_names_only_real_places_and_what_to_install(nowhere, monkeypatch):
    monkeypatch.setenv("KORVEL_LIB_DIR", str(nowhere / "no such folder"))
    (nowhere / "prefix" / "lib").mkdir(parents=True)
    with pytest.raises(korvel.LibraryNotFound) as raised:
        korvel.find_library("sim")
    message = str(raised.value)
    assert "libkorvel-sim.so" in message and "the simulated bench's library" in message
    assert f"{nowhere / 'no such folder'} (KORVEL_LIB_DIR, not a folder)" in message
    assert f"{nowhere / 'prefix' / 'lib'} (an install prefix)" in message
    assert "site-packages" in message  # the package's own folder, which exists
    assert "build" not in message.split("Install")[0]  # no build tree that is not there
    assert "sudo cmake --install build" in message and "Debian packages" in message
    assert "KORVEL_LIB_DIR to the folder that holds libkorvel-sim.so" in message


def test_the_error_on_windows_says_how_the_bundle_is_used(windows):
    with pytest.raises(korvel.LibraryNotFound) as raised:
        korvel.find_library("driver")
    message = str(raised.value)
    assert "korvel.dll" in message and "the folders of PATH" in message
    assert "Windows bundle" in message and "/usr" not in message


def test_an_unknown_kind_is_refused():
    with pytest.raises(ValueError, match="kind must be one of driver, sim, decode"):
        korvel.find_library("usb")


def test_on_windows_a_chosen_instrument_reaches_the_process_environment_block(windows, monkeypatch):
    """The Windows layer reads the variable with GetEnvironmentVariable; the binding sets it
    there too for the time of the open, and takes it away again."""
    from types import SimpleNamespace

    from korvel import analyzer

    calls = []
    kernel32 = SimpleNamespace(SetEnvironmentVariableW=lambda name, value: calls.append((name, value)))
    monkeypatch.setattr(ctypes, "windll", SimpleNamespace(kernel32=kernel32), raising=False)
    monkeypatch.delenv("KORVEL_INSTRUMENT_SFP_DD", raising=False)
    with analyzer._discovering(korvel.Family.SFP_DD, "index:1"):
        assert os.environ["KORVEL_INSTRUMENT_SFP_DD"] == "index:1"
    assert calls == [("KORVEL_INSTRUMENT_SFP_DD", "index:1"), ("KORVEL_INSTRUMENT_SFP_DD", None)]
    assert "KORVEL_INSTRUMENT_SFP_DD" not in os.environ
