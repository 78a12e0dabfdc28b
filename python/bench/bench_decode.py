#!/usr/bin/env python3
"""The binding's decoders against the C calls they wrap, on dense synthetic I2C captures.

For each size (10^6, 10^7, 10^8 samples, 20 samples per bit, back-to-back transactions) it
prints, as medians of seven runs taken in turns:

- ``decode_exported`` (the exported chain) against ``I2C_GetPacket_Direct`` called directly
  with its arrays ready;
- ``decode`` (the bus decoder on times and volts) against ``korvel_decode_analog`` plus freeing
  its result;
- ``decode_file`` on the capture as a sigrok session against ``korvel_decode_file`` plus
  freeing its result;

each with the ratio binding / C and the limit 1.3, and the growth of resident memory during
``decode_exported`` as a share of the input's size (the input is never copied unless its times
must be shifted above zero).

    python3 python/bench/bench_decode.py              # release libraries of the build tree
    python3 python/bench/bench_decode.py 1e6 1e7      # only these sizes
"""

from __future__ import annotations

import ctypes
import os
import statistics
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LIMIT = 1.3
RUNS = 7


def _use_release_build() -> None:
    release = ROOT / "build" / "release" / "src"
    if "KORVEL_LIB_DIR" not in os.environ and release.is_dir():
        os.environ["KORVEL_LIB_DIR"] = os.pathsep.join([str(release), str(release / "decode_api")])
    sys.path.insert(0, str(ROOT / "python"))


_use_release_build()

import numpy as np  # noqa: E402

import korvel  # noqa: E402
from korvel import _decodelib  # noqa: E402

SAMPLES_PER_BIT = 20


def _transaction(rng: np.random.Generator, data_bytes: int):
    """SCL and SDA levels (0/1) of one write: START, address, data bytes with ACKs, STOP."""
    half, quarter = SAMPLES_PER_BIT // 2, SAMPLES_PER_BIT // 4
    k = np.arange(SAMPLES_PER_BIT)
    scl, sda = [np.ones(SAMPLES_PER_BIT)], [np.ones(SAMPLES_PER_BIT)]  # idle
    scl.append(np.ones(SAMPLES_PER_BIT))
    sda.append((k < half).astype(float))  # START: SDA falls while SCL is high
    previous = 0.0
    values = [0xA0] + list(rng.integers(0, 256, data_bytes))
    for value in values:
        for bit in [(value >> (7 - i)) & 1 for i in range(8)] + [0]:  # ACK
            scl.append((k >= half).astype(float))
            sda.append(np.where(k < quarter, previous, float(bit)))
            previous = float(bit)
    scl.append((k >= half).astype(float))  # STOP: SDA rises while SCL is high
    sda.append(np.where(k < quarter, previous, np.where(k < half + quarter, 0.0, 1.0)))
    return np.concatenate(scl), np.concatenate(sda)


def synthetic_capture(samples: int, seed: int = 2024):
    """Times (s, at 2 MHz, from one sample interval on), SCL and SDA (V) of dense traffic."""
    rng = np.random.default_rng(seed)
    block_scl, block_sda = zip(*(_transaction(rng, 8) for _ in range(64)))
    block_scl, block_sda = np.concatenate(block_scl), np.concatenate(block_sda)
    repeats = -(-samples // len(block_scl))
    scl = np.tile(block_scl * 3.3, repeats)[:samples]
    sda = np.tile(block_sda * 3.3, repeats)[:samples]
    scl[-1] = sda[-1] = 3.3
    times = (np.arange(samples, dtype=np.float64) + 1) * 0.5e-6
    return times, scl, sda


def write_sigrok(path: Path, scl: np.ndarray, sda: np.ndarray, rate: float = 2e6) -> None:
    """The capture as a sigrok session of packed logic: SCL bit 0, SDA bit 1."""
    logic = (scl > 1.65).astype(np.uint8) | ((sda > 1.65).astype(np.uint8) << 1)
    chunk = 4 << 20
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("version", "2")
        z.writestr("metadata", "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n"
                               f"total probes=2\nsamplerate={int(rate)} Hz\nprobe1=SCL\nprobe2=SDA\n"
                               "unitsize=1\n")
        for number, start in enumerate(range(0, len(logic), chunk), start=1):
            z.writestr(f"logic-1-{number}", logic[start:start + chunk].tobytes())


def median_seconds(c_call, binding) -> tuple:
    """Medians of the C call and of the binding, run in turns so that a busy machine slows both
    alike."""
    times: tuple = ([], [])
    for _ in range(RUNS):
        for work, spent in zip((c_call, binding), times):
            start = time.perf_counter()
            work()
            spent.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def _dp(a: np.ndarray):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def direct_call(times, scl, sda):
    """I2C_GetPacket_Direct with every array ready: what a C host pays for the call itself."""
    engine = korvel.waveform._get_engine()
    lib, handle, n = engine.lib, engine.handle, len(times)
    length = _decodelib.library().korvel_decode_exported_text_length(_dp(times), _dp(scl), _dp(sda), n)
    edges, starts, stops = np.empty(n), np.zeros(n), np.zeros(n)
    text = ctypes.create_string_buffer(int(length) + 1)
    counts = [ctypes.c_int32() for _ in range(3)]

    def call():
        lib.I2C_GetPacket_Direct(handle, _dp(times), _dp(scl), _dp(sda), n, _dp(edges),
                                 ctypes.byref(counts[0]), _dp(starts), ctypes.byref(counts[1]),
                                 _dp(stops), ctypes.byref(counts[2]), text)
        # The START and STOP arrays must be zero again for the next call; only the entries
        # written need it.
        starts[:counts[1].value + 1] = 0
        stops[:counts[2].value + 1] = 0
    return call, lambda: text.value.decode()


def analog_call(times, scl, sda):
    lib = _decodelib.library()
    options = _decodelib.DecodeOptions(0.0, 0.0)

    def call():
        handle = ctypes.c_void_p()
        assert lib.korvel_decode_analog(_dp(times), _dp(scl), _dp(sda), len(times),
                                        ctypes.byref(options), ctypes.byref(handle), None, 0) == 0
        lib.korvel_decode_result_free(handle)
    return call


def file_call(path: Path):
    lib = _decodelib.library()
    name = os.fsencode(path)

    def call():
        handle = ctypes.c_void_p()
        assert lib.korvel_decode_file(name, None, None, ctypes.byref(handle), None, 0) == 0
        lib.korvel_decode_result_free(handle)
    return call


def resident_growth(work) -> int:
    """Peak resident memory above the level before ``work`` (Linux: /proc/self)."""
    def peak() -> int:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def current() -> int:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
            refs.write("5")  # resets the peak to the present level
    except OSError:
        return -1
    before = current()
    work()
    return peak() - before


def row(what: str, n: int, binding: float, c: float) -> None:
    ratio = binding / c
    verdict = "ok" if ratio <= LIMIT else "ABOVE THE LIMIT"
    print(f"{what:<34} {n:>11,} {n / c / 1e6:9.0f} M/s {n / binding / 1e6:9.0f} M/s "
          f"{ratio:7.2f}  (limit {LIMIT})  {verdict}")


def measure(n: int) -> None:
    times, scl, sda = synthetic_capture(n)
    call, text = direct_call(times, scl, sda)
    c, binding = median_seconds(call, lambda: korvel.decode_exported(times, scl, sda))
    assert korvel.decode_exported(times, scl, sda).packet_text == text()
    row("decode_exported / Direct", n, binding, c)
    growth = resident_growth(lambda: korvel.decode_exported(times, scl, sda))
    print(f"{'':34} peak memory during decode_exported: {growth / times.nbytes / 3:.2f} of the "
          f"input's {3 * times.nbytes / 1e6:,.0f} MB")
    c, binding = median_seconds(analog_call(times, scl, sda), lambda: korvel.decode(times, scl, sda))
    row("decode / korvel_decode_analog", n, binding, c)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "dense.sr"
        write_sigrok(path, scl, sda)
        c, binding = median_seconds(file_call(path), lambda: korvel.decode_file(path))
        row("decode_file / korvel_decode_file", n, binding, c)


def main(sizes) -> None:
    print(f"libraries: {korvel.find_library('driver')}, {korvel.find_library('decode')}")
    print(f"{'path':<34} {'samples':>11} {'C call':>13} {'binding':>13} {'ratio':>7}")
    for n in sizes:
        measure(n)


if __name__ == "__main__":
    wanted = [int(float(a)) for a in sys.argv[1:]] or [10**6, 10**7, 10**8]
    main(wanted)
