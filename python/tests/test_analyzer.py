import pytest

import korvel
from korvel import sim


@pytest.fixture
def bench():
    b = sim.Bench()
    b.reset()
    b.virtual_clock(True)
    yield b
    b.reset()
    b.virtual_clock(False)


@pytest.mark.parametrize("family", list(korvel.Family))
def test_every_family_answers_on_the_simulated_bench(bench, family):
    with korvel.Analyzer(family, simulated=True) as analyzer:
        assert analyzer.device_count() == 1
        identity = analyzer.ping()
        assert len(identity.value) == 20 and not identity.short
        analyzer.i2c_master_config(400, 1, 0x1234)
        assert analyzer.i2c_master_config_status().value == (400, 1, 0x1234)
        analyzer.eeprom_write(0x10, 0xAB, bank=1)
        assert analyzer.eeprom_read(0x10, bank=1).value == 0xAB
        assert analyzer.vcc_monitor_config(20) == 5.34
        samples = analyzer.vcc_monitor(0, 100)
        assert samples.shape == (100,) and not samples.short
        scl, sda = analyzer.i2c_monitor(200)
        assert scl.shape == sda.shape == (200,)
        memory = analyzer.i2c_read(0xA0, 0, 16)
        assert len(memory.value) == 16


def test_status_zero_raises_with_the_operation_name(bench):
    with korvel.Analyzer("sfp", simulated=True) as sfp:
        bench.inject_fault(2, sim.Fault(sim.FaultKind.READ_TIMEOUT))
        with pytest.raises(korvel.TransferError, match="Ping"):
            sfp.ping()
        assert sfp.ping().value  # a time-out leaves the port open


def test_a_short_reply_is_flagged_not_raised(bench):
    with korvel.Analyzer("qsfp", simulated=True) as qsfp:
        bench.inject_fault(0, sim.Fault(sim.FaultKind.SHORT_REPLY, short_length=12))
        reply = qsfp.ping()
        assert reply.short


def test_unplug_drops_the_port_until_it_is_opened_again(bench):
    with korvel.Analyzer("osfp", simulated=True) as osfp:
        bench.unplug(3)
        with pytest.raises(korvel.TransferError):
            osfp.ping()
        bench.replug(3)
        osfp.open()
        assert osfp.ping().value


def test_the_frame_log_shows_what_went_out(bench):
    with korvel.Analyzer("sfp-dd", simulated=True) as sfpdd:
        bench.clear_frames(4)
        sfpdd.sig_drive(13, 1)
        frame = bench.frames(4)[-1]
        assert frame[0] == 0xFC and frame[3] == 5 and frame[4] == 20 and frame[6] == 1


def test_the_context_manager_closes_on_an_exception_and_destroys_once(bench):
    analyzer = korvel.Analyzer("qsfp-dd", simulated=True)
    with pytest.raises(RuntimeError, match="boom"):
        with analyzer:
            assert analyzer.handle
            raise RuntimeError("boom")
    assert analyzer.handle is None
    analyzer.destroy()  # never twice
    with pytest.raises(RuntimeError, match="destroyed"):
        analyzer.ping()


def test_no_instrument_gives_a_clear_error(bench):
    bench.remove_all()
    with pytest.raises(korvel.TransferError, match="no instrument"):
        with korvel.Analyzer("sfp", simulated=True):
            pass


def test_unknown_family_is_refused():
    with pytest.raises(ValueError, match="unknown family"):
        korvel.Family.parse("xfp")


def test_missing_library_names_where_it_looked(monkeypatch, tmp_path):
    from korvel import _native

    monkeypatch.setenv("KORVEL_LIB_DIR", str(tmp_path))
    monkeypatch.setattr(_native, "_candidate_folders", lambda: [tmp_path])
    monkeypatch.setattr(_native.ctypes.util, "find_library", lambda name: None)
    with pytest.raises(korvel.LibraryNotFound, match=str(tmp_path)):
        _native.find_library("sim")
