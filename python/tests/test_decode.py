import ctypes

import numpy as np
import pytest

import korvel
from conftest import CAPTURE_NAMES, expected_text

SMALL = CAPTURE_NAMES[:5]  # the bus-quirks captures hold millions of samples in their .sr


@pytest.mark.parametrize("name", CAPTURE_NAMES)
def test_real_captures_decode_as_the_tool_decodes_them(captures_dir, name):
    bus, exported = expected_text(name, "bus"), expected_text(name, "exported")
    assert korvel.decode_file(captures_dir / f"{name}.sr").packet_text == bus
    capture = korvel.read_csv(captures_dir / f"{name}.csv")
    assert korvel.decode(capture).packet_text == bus
    assert korvel.decode_file(captures_dir / f"{name}.csv").packet_text == bus
    chain = korvel.decode_exported(capture)
    assert chain.packet_text == exported and chain.result == 1
    assert [len(p.data) for p in chain.packets] == [len(t.split()) // 2 for t in exported.split(",")]


@pytest.mark.parametrize("name", SMALL)
def test_sigrok_sessions_read_as_times_and_volts_give_the_same_chain(captures_dir, name):
    capture = korvel.read_capture(captures_dir / f"{name}.sr")
    assert capture.sample_rate > 0 and capture.time_unit == "s"
    assert korvel.decode_exported(capture).packet_text == expected_text(name, "exported")


def _ds3231(captures_dir):
    lines = (captures_dir / "ds3231_ex1.csv").read_text().splitlines()
    return [line.split(",") for line in lines[1:]]


def _swapped(rows):
    return "sda,time,scl\n" + "".join(f"{d},{t},{c}\n" for t, c, d in rows)


def _semicolon(rows):
    comma = lambda v: v.replace(".", ",")  # noqa: E731
    return "Time (s);SCL (V);SDA (V)\n" + "".join(f"{comma(t)};{comma(c)};{comma(d)}\n" for t, c, d in rows)


def _negative(rows):
    middle = float(rows[len(rows) // 2][0])
    return "time,scl,sda\n" + "".join(f"{float(t) - middle!r},{c},{d}\n" for t, c, d in rows)


def _scope_preamble(rows):
    return ('"Model","XYZ-1000"\n"Channels",3\n"Time","CH1 SCL","CH2 SDA"\n'
            + "".join(f"{t},{c},{d}\n" for t, c, d in rows))


@pytest.mark.parametrize("make", [_swapped, _semicolon, _negative, _scope_preamble],
                         ids=["swapped columns", "semicolons and decimal commas",
                              "negative times", "scope preamble"])
def test_csv_variants_decode_like_the_original(captures_dir, tmp_path, make):
    path = tmp_path / "variant.csv"
    path.write_text(make(_ds3231(captures_dir)))
    capture = korvel.read_csv(path)
    bus, exported = expected_text("ds3231_ex1", "bus"), expected_text("ds3231_ex1", "exported")
    assert korvel.decode(capture).packet_text == bus
    assert korvel.decode_file(path).packet_text == bus
    chain = korvel.decode_exported(capture)
    assert chain.packet_text == exported
    assert chain.packets[0].address == 0x68
    # Times come back in the capture's own time base, also when they were shifted for the chain.
    assert capture.times.min() < chain.start_times[0] < chain.stop_times[0] <= capture.times.max()


def test_columns_can_be_chosen_by_name_or_index(captures_dir, tmp_path):
    path = tmp_path / "swapped.csv"
    path.write_text(_swapped(_ds3231(captures_dir)))
    by_name = korvel.read_csv(path, time="time", scl="scl", sda="sda")
    by_index = korvel.read_csv(path, time=1, scl=2, sda=0)
    np.testing.assert_array_equal(by_name.scl, by_index.scl)
    assert by_name.channel_names == ("sda", "time", "scl")
    with pytest.raises(korvel.CaptureError, match="no CSV column named clock"):
        korvel.read_csv(path, scl="clock")


@pytest.mark.parametrize("text, error, message", [
    ("time;scl;sda\n0;3,3;3,3\n1;x;3,3\n", korvel.CaptureError, "line 3 of the CSV is not numeric"),
    ("time,scl,sda\n", korvel.CaptureError, "no samples"),
    ("time,scl,sda\n0,3.3\n", korvel.CaptureError, "line 2 of the CSV has 2 fields, 3 needed"),
])
def test_unreadable_captures_say_why(tmp_path, text, error, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(error, match=message):
        korvel.read_csv(path)
    with pytest.raises(error, match=message):
        korvel.decode_file(path)


def test_a_missing_file_is_file_not_found(tmp_path):
    for read in (korvel.read_capture, korvel.read_csv, korvel.decode_file):
        with pytest.raises(FileNotFoundError, match="missing.sr"):
            read(tmp_path / "missing.sr")


@pytest.mark.parametrize("arguments, error, message", [
    (([0.0, 1.0], [3.3], [3.3, 3.3]), ValueError, "differ in length"),
    ((np.zeros((2, 2)), np.zeros((2, 2)), np.zeros((2, 2))), ValueError, "one-dimensional"),
    ((["a", "b"], [1, 2], [1, 2]), TypeError, "times must be an array of numbers"),
    (([0.0], [3.3]), TypeError, "together"),
    (("capture.csv",), TypeError, "pass a Capture"),
])
def test_decoders_refuse_inputs_that_are_not_a_capture(arguments, error, message):
    for decode in (korvel.decode, korvel.decode_exported):
        with pytest.raises(error, match=message):
            decode(*arguments)


def test_bus_results_are_arrays_with_objects_on_demand(captures_dir):
    result = korvel.decode_file(captures_dir / "ds3231_ex1.sr")
    assert len(result.segment_array) == len(result.segments) == result.start_count == 19
    assert result.byte_array["segment"].tolist() == sorted(result.byte_array["segment"].tolist())
    first = result.segments[0]
    assert (first.address, first.read, first.ended_by) == (0x68, False, "repeated start")
    assert [b.value for b in first.data] == result.byte_array["value"][:len(first.data)].tolist()
    assert len(result.stop_times) == result.stop_count == 11
    assert set(result.timing.compliant) == set(korvel.bus.MODES)
    assert result.timing.measurements["fSCL"].count > 0


def test_packed_logic_decodes_like_its_analog_form(captures_dir):
    capture = korvel.read_csv(captures_dir / "ds3231_ex1.csv")
    logic = ((capture.scl > 2.4).astype(np.uint8) | ((capture.sda > 2.4).astype(np.uint8) << 1))
    result = korvel.decode_logic(logic, sample_rate=4e6, scl_bit=0, sda_bit=1)
    assert result.packet_text == expected_text("ds3231_ex1", "bus")
    with pytest.raises(ValueError, match="sda_bit must be from 0 to 7"):
        korvel.decode_logic(logic, sample_rate=4e6, sda_bit=8)


def test_plots_take_either_result(tmp_path, captures_dir):
    pytest.importorskip("matplotlib")
    capture = korvel.read_csv(captures_dir / "pca9571_warning.csv")
    for name, result in (("bus", korvel.decode(capture)), ("chain", korvel.decode_exported(capture))):
        korvel.plot(capture, result, path=tmp_path / f"{name}.png")
        assert (tmp_path / f"{name}.png").stat().st_size > 1000


def _direct(times, scl, sda):
    """I2C_GetPacket_Direct itself, with the always-enough text size of korvel.h."""
    lib = korvel.load(simulated=True)
    handle = lib.CreateAnalyzerWrapper(0)
    n = len(times)
    dp = lambda a: a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))  # noqa: E731
    t, c, d = (np.ascontiguousarray(a, dtype=np.float64) for a in (times, scl, sda))
    edges, starts, stops = np.zeros(max(n, 1)), np.zeros(max(n, 1)), np.zeros(max(n, 1))
    counts = [ctypes.c_int32(0) for _ in range(3)]
    text = ctypes.create_string_buffer(max(n, 1) * (max(n, 1) // 9 * 5 + 1) + 1)
    result = lib.I2C_GetPacket_Direct(handle, dp(t), dp(c), dp(d), n, dp(edges),
                                      ctypes.byref(counts[0]), dp(starts), ctypes.byref(counts[1]),
                                      dp(stops), ctypes.byref(counts[2]), text)
    lib.DestroyAnalyzerWrapper(handle)
    k, sc, pc = (c.value for c in counts)
    return result, text.value.decode(), edges[:k], starts[:sc], stops[:pc]


def _random_capture(rng, n):
    kind = rng.integers(0, 4)
    times = np.cumsum(rng.random(n)) if kind != 1 else rng.normal(0, 5, n)
    levels = np.array([0.0, 3.3, 2.4, np.nan, np.inf, -1.0, 5.0])
    if kind == 2:
        times[rng.integers(0, n, size=max(n // 10, 1))] = rng.choice([np.nan, -1.0, 0.0, np.inf])
    scl = rng.choice(levels[:2], n) if kind != 3 else rng.choice(levels, n)
    sda = rng.choice(levels[:2], n) if kind != 3 else rng.choice(levels, n)
    if kind == 0:
        times = np.round(times)  # repeated times
    return times, scl, sda


def test_the_exported_chain_gives_what_i2c_getpacket_direct_gives():
    rng = np.random.default_rng(7)
    for trial in range(300):
        n = int(rng.integers(0, 200))
        times, scl, sda = _random_capture(rng, n)
        chain = korvel.decode_exported(times, scl, sda)
        result, text, edges, starts, stops = _direct(times + chain.time_shift, scl, sda)
        assert (chain.result, chain.packet_text) == (result, text), trial
        shifted = np.where(edges == korvel.DROPPED_EDGE_MARK, edges, edges - chain.time_shift)
        np.testing.assert_array_equal(chain.edge_times, shifted, err_msg=str(trial))
        np.testing.assert_array_equal(chain.start_times, starts - chain.time_shift)
        np.testing.assert_array_equal(chain.stop_times, stops - chain.time_shift)
        # The steps one by one give the same, with the text sized by the decode library.
        steps = korvel.get_edges(times + chain.time_shift, scl, sda)
        marked, bits = korvel.convert_ydata_to_binary(steps.edge_times, steps.raw_start_times,
                                                      steps.edge_levels, len(steps.start_times))
        assert korvel.get_packets(steps.raw_start_times, steps.raw_stop_times, marked, bits,
                                  len(steps.start_times), len(steps.stop_times))[0] == text
        assert korvel.packet_text_length(steps.raw_start_times, len(steps.start_times),
                                         steps.raw_stop_times, len(steps.stop_times), marked,
                                         len(marked)) == len(text) + 1


def test_the_text_size_from_the_counts_is_never_below_the_texts_length():
    rng = np.random.default_rng(11)
    used = 0
    for trial in range(400):
        n = int(rng.integers(2, 400))
        times = np.cumsum(rng.random(n)) + rng.choice([0.0, 0.5])  # in capture order
        scl = rng.choice([0.0, 3.3], n, p=[0.4, 0.6])
        sda = rng.choice([0.0, 3.3], n)
        steps = korvel.get_edges(times + korvel.positive_time_shift(times), scl, sda)
        size = korvel.waveform.text_size_from_counts(steps.start_times, steps.stop_times,
                                                     steps.edge_times)
        if size is None:
            continue
        used += 1
        marked, _ = korvel.convert_ydata_to_binary(steps.edge_times, steps.raw_start_times,
                                                   steps.edge_levels, len(steps.start_times))
        exact = korvel.packet_text_length(steps.raw_start_times, len(steps.start_times),
                                          steps.raw_stop_times, len(steps.stop_times), marked,
                                          len(marked))
        assert exact <= size, trial
    assert used > 100  # the rule applied often enough to be tested


@pytest.mark.parametrize("times, shift", [
    ([1.0, 2.0, 3.0], 0.0),
    ([0.0, 0.5, 1.0], 0.5),
    ([-2.0, -1.0, 0.0], 3.0),
    ([-1.0, -1.0, -0.75], 1.25),
    ([], 0.0),
])
def test_times_at_or_below_zero_are_shifted_as_the_tool_shifts_them(times, shift):
    assert korvel.positive_time_shift(times) == shift


def test_the_step_functions_follow_the_worked_examples():
    edges = korvel.get_edges([0, 1, 2, 3, 4, 5, 6], [3.3, 3.3, 3.3, 0, 0, 3.3, 3.3],
                             [3.3, 3.3, 0, 0, 0, 0, 3.3])
    assert list(edges.edge_times) == [5] and list(edges.edge_levels) == [0.0]
    assert list(edges.start_times) == [2] and list(edges.stop_times) == [6]
    stretch_edges = [10.0 * k for k in range(1, 10)] + [125.0]
    assert list(korvel.clock_stretching(10.0, [5.0], [130.0], stretch_edges)) == [pytest.approx(25.0)]
    assert [korvel.count_leading_times(a, 4) for a in ([5, 9, 0, 0], [0, 5, 0, 0], [-2, -1, 3])] == [2, 2, 0]


def test_packet_text_parses_into_bytes_and_acknowledge_bits():
    packets = korvel.parse_packet_text("a0 0 12 0 34 1,a1 0 ff 1")
    assert packets[0].data == bytes([0xA0, 0x12, 0x34]) and packets[0].acks == (0, 0, 1)
    assert packets[1].address == 0x50 and packets[1].is_read and not packets[1].acked
    with pytest.raises(ValueError, match="packet 0"):
        korvel.parse_packet_text("zz 0")


def _sigrok(path, logic: bytes, rate_line: str):
    import zipfile

    with zipfile.ZipFile(path, "w") as z:
        z.writestr("version", "2")
        z.writestr("metadata", "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n"
                               f"total probes=2\n{rate_line}probe1=SCL\nprobe2=SDA\nunitsize=1\n")
        z.writestr("logic-1-1", logic)


def test_the_readers_say_which_channels_they_took_and_in_what_unit_times_are(captures_dir, tmp_path):
    sr = korvel.read_capture(captures_dir / "pca9571_warning.sr")  # SCL is channel 1 there
    assert (sr.chosen["scl"].index, sr.chosen["scl"].reason) == (1, "by its name's form")
    assert (sr.sample_rate, sr.time_unit) == (2e6, "s")
    csv = korvel.read_csv(captures_dir / "pca9571_warning.csv", scl=1, sda="sda")
    assert [csv.chosen[r].reason for r in ("scl", "sda")] == ["by index", "by name"]
    assert (csv.sample_rate, csv.time_unit) == (None, None)
    assert korvel.decode_file(captures_dir / "ds3231_ex1.sr").chosen["sda"].name == "SDA"
    _sigrok(tmp_path / "no-rate.sr", bytes([3, 3, 1, 0, 2, 3] * 20), "")
    assert korvel.read_capture(tmp_path / "no-rate.sr").time_unit == "samples"


def test_a_capture_held_whole_above_the_memory_limit_is_refused(captures_dir):
    for read in (lambda **o: korvel.read_capture(captures_dir / "ds3231_ex1.sr", **o),
                 lambda **o: korvel.decode_file(captures_dir / "ds3231_ex1.csv", **o)):
        with pytest.raises(korvel.CaptureError, match="allowed"):
            read(max_memory=1000)
        read(max_memory=float("inf"))
    # A sigrok logic session is decoded piece by piece, never held whole.
    assert korvel.decode_file(captures_dir / "ds3231_ex1.sr", max_memory=1000).start_count == 19
    with pytest.raises(ValueError, match="max_memory must be from 0"):
        korvel.read_capture(captures_dir / "ds3231_ex1.sr", max_memory=-1)


def test_the_time_check_beside_the_chain_decides_as_the_serial_one(captures_dir, monkeypatch):
    capture = korvel.read_csv(captures_dir / "ds3231_ex1.csv")
    later = capture.times + 1e-3  # above zero: the chain's first run stands
    unsorted = later.copy()
    unsorted[len(unsorted) // 2] = -5.0  # one time below zero, not the first: must be shifted
    expected = [korvel.decode_exported(t, capture.scl, capture.sda) for t in (later, unsorted)]
    monkeypatch.setattr(korvel.waveform, "_CHECK_BESIDE", 1)
    for times, serial in zip((later, unsorted), expected):
        beside = korvel.decode_exported(times, capture.scl, capture.sda)
        assert (beside.packet_text, beside.time_shift) == (serial.packet_text, serial.time_shift)
        np.testing.assert_array_equal(beside.start_times, serial.start_times)
    assert expected[1].time_shift > 5
