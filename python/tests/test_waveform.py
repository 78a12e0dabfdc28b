import numpy as np
import pytest

import korvel

CAPTURE_NAMES = [
    "pca9571_warning",
    "ds3231_ex1",
    "samsung_syncmaster203b",
    "glasgow-firmware-flash_snippet",
    "ad5258_read_eeprom_32_write_eeprom_63_readback_nack_then_ack",
    "bus-quirks/st_m24c02_powerup_and_reset",
    "bus-quirks/24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_delay",
]


@pytest.mark.parametrize("name", CAPTURE_NAMES)
def test_real_captures_give_the_expected_packet_text(captures_dir, name):
    capture = korvel.read_csv(captures_dir / f"{name}.csv")
    decoded = korvel.decode(capture.times, capture.scl, capture.sda)
    expected = (captures_dir / f"{name}.expected").read_text().strip()
    assert decoded.result == 1
    assert decoded.packet_text == expected
    assert [len(p.data) for p in decoded.packets] == [len(t.split()) // 2 if t else 0 for t in expected.split(",")]


def test_packets_carry_bytes_and_acknowledge_bits():
    packets = korvel.parse_packet_text("a0 0 12 0 34 1,a1 0 ff 1")
    assert packets[0].data == bytes([0xA0, 0x12, 0x34]) and packets[0].acks == (0, 0, 1)
    assert packets[1].address == 0x50 and packets[1].is_read


def test_worked_example_of_edge_extraction():
    edges = korvel.get_edges([0, 1, 2, 3, 4, 5, 6], [3.3, 3.3, 3.3, 0, 0, 3.3, 3.3], [3.3, 3.3, 0, 0, 0, 0, 3.3])
    assert list(edges.edge_times) == [5] and list(edges.edge_levels) == [0.0]
    assert list(edges.start_times) == [2] and list(edges.stop_times) == [6]


def test_clock_stretching_measures_the_gap_after_the_ninth_edge():
    edges = [10.0 * k for k in range(1, 10)] + [125.0]
    assert list(korvel.clock_stretching(10.0, [5.0], [130.0], edges)) == [pytest.approx(25.0)]


def _random_capture(rng, n):
    kind = rng.integers(0, 4)
    times = np.cumsum(rng.random(n)) if kind != 1 else rng.normal(0, 5, n)
    levels = np.array([0.0, 3.3, 2.4, np.nan, np.inf, -1.0, 5.0])
    if kind == 2:
        times[rng.integers(0, n, size=max(n // 10, 1))] = rng.choice([np.nan, -1.0, 0.0, np.inf])
    scl = rng.choice(levels[:2], n) if kind != 3 else rng.choice(levels, n)
    sda = rng.choice(levels[:2], n) if kind != 3 else rng.choice(levels, n)
    if kind == 0:
        times = np.round(times)  # duplicate times
    return times, scl, sda


def test_random_inputs_never_crash_and_agree_with_the_step_by_step_functions():
    rng = np.random.default_rng(7)
    for trial in range(300):
        n = int(rng.integers(0, 200))
        times, scl, sda = _random_capture(rng, n)
        decoded = korvel.decode(times, scl, sda)
        steps = korvel.get_edges(times, scl, sda)
        marked, bits = korvel.convert_ydata_to_binary(steps.edge_times, steps.raw_start_times, steps.edge_levels,
                                                      start_count=len(steps.start_times))
        text, _ = korvel.get_packets(steps.raw_start_times, steps.raw_stop_times, marked, bits,
                                     start_count=len(steps.start_times), stop_count=len(steps.stop_times),
                                     edge_count=len(marked))
        assert decoded.packet_text == text, trial
        np.testing.assert_array_equal(decoded.edge_times, marked)
        np.testing.assert_array_equal(decoded.start_times, steps.start_times)
        np.testing.assert_array_equal(decoded.stop_times, steps.stop_times)
        assert len(text) + 1 == korvel.packet_text_length(steps.raw_start_times, len(steps.start_times),
                                                          steps.raw_stop_times, len(steps.stop_times),
                                                          marked, len(marked))


def test_read_csv_reports_the_line_that_is_not_numeric(tmp_path):
    path = tmp_path / "bad.csv"
    path.write_text("time;scl;sda\n0;3.3;3.3\n1;x;3.3\n")
    with pytest.raises(korvel.CaptureError, match="line 3 of the CSV is not numeric"):
        korvel.read_csv(path)
    with pytest.raises(korvel.CaptureError, match="file not found"):
        korvel.read_csv(tmp_path / "missing.csv")


def test_read_csv_picks_columns_by_name(tmp_path):
    path = tmp_path / "scope.csv"
    path.write_text("Model,XYZ\nsda,time,scl\n3.3,0,0\n0,1,3.3\n")
    capture = korvel.read_csv(path, time="time", scl="scl", sda="sda")
    assert list(capture.times) == [0, 1] and list(capture.scl) == [0, 3.3] and list(capture.sda) == [3.3, 0]


def test_plot_writes_a_picture(tmp_path, captures_dir):
    pytest.importorskip("matplotlib")
    capture = korvel.read_csv(captures_dir / "pca9571_warning.csv")
    decoded = korvel.decode(capture.times, capture.scl, capture.sda)
    korvel.plot(capture, decoded, path=str(tmp_path / "plot.png"))
    assert (tmp_path / "plot.png").stat().st_size > 1000


@pytest.mark.parametrize("name", CAPTURE_NAMES)
def test_the_bus_decoder_gives_what_crossed_the_bus(captures_dir, name):
    bus_text = captures_dir / f"{name}.bus"
    expected = (bus_text if bus_text.exists() else captures_dir / f"{name}.expected").read_text().strip()
    assert korvel.bus.decode_file(str(captures_dir / f"{name}.sr")).packet_text == expected
    capture = korvel.read_csv(captures_dir / f"{name}.csv")
    assert korvel.bus.decode_bus(capture.times, capture.scl, capture.sda).packet_text == expected


def test_capture_files_of_every_format_read_as_times_and_volts(captures_dir):
    from_sr = korvel.bus.read_capture(str(captures_dir / "pca9571_warning.sr"))
    decoded = korvel.decode(from_sr.times, from_sr.scl, from_sr.sda)
    assert decoded.packet_text == (captures_dir / "pca9571_warning.expected").read_text().strip()
