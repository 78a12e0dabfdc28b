import os
import threading

import numpy as np
import pytest

import korvel
from korvel import sim

SFP, QSFP, OSFP = 2, 0, 3  # the bench's instrument ids after a reset


@pytest.mark.parametrize("family", list(korvel.Family))
def test_every_family_answers_with_the_documented_shapes(bench, family):
    with korvel.Analyzer(family, simulated=True) as a:
        assert a.device_count() == 1
        assert isinstance(a.ping(), bytes) and len(a.ping()) == 20
        a.i2c_master_config(400, 1, 0x1234)
        assert a.i2c_master_config_status() == korvel.MasterConfig(400, 1, 0x1234)
        assert a.i2c_master_config_status().frequency_khz == 400
        a.i2c_slave_config(0x50, 0x1234)
        assert a.i2c_slave_config_status() == (0x50, 0x1234)
        a.eeprom_write(0x10, b"\xab\xcd")
        assert a.eeprom_read(0x10, length=2) == b"\xab\xcd"
        level = a.vcc_monitor_config(20)
        assert (float(level), level.level) == (5.34, 20)
        assert a.vcc_monitor_config_status().level == 20
        assert a.read(0xA0, 0, 1)[0] == {0: 0x11, 1: 0x18, 2: 0x03, 3: 0x19, 4: 0x1A}[family]
        assert a.read(0x50, 0, 16) == a.read(0xA0, 0, 16)  # 7-bit, as smbus2 and i2c-tools
        supply = a.vcc_monitor(0, 100)
        assert isinstance(supply, korvel.Trace) and supply.shape == (100,)
        assert 3.2 < float(supply.mean()) < 3.4 and supply.sample_rate == korvel.capture.SLOW_SAMPLE_RATE
        capture = a.i2c_monitor(200)
        assert len(capture) == 200 and capture.times[1] == pytest.approx(0.5e-6)
        assert a.i2c_bus_meas_pullup("SCL") == a.i2c_bus_meas_pullup(0) > 0


def test_signals_pull_ups_and_channels_go_by_the_familys_names(bench):
    with korvel.Analyzer("sfp", simulated=True) as sfp:
        bench.clear_frames(SFP)
        sfp.sig_drive("TX_Disable", 1)
        assert bench.frames(SFP)[-1][4] == 8  # the instrument's code of TX_Disable
        assert sfp.sig_read("tx_disable") == sfp.sig_read(1) == 1
        assert sfp.sig_meas_pullup("RX_LOS") == sfp.sig_meas_pullup(2) == 4720
        bench.clear_frames(SFP)
        sfp.sig_monitor("RX_LOS", 50)
        assert bench.frames(SFP)[0][5] == 11
        sfp.vcc_monitor("VccT", 50)
        assert bench.frames(SFP)[-1][5] == 6
    with korvel.Analyzer("osfp", simulated=True) as osfp:
        assert osfp.sig_mode_status("INT/RSTn") == osfp.sig_mode_status(1)
        assert osfp.sig_analogue_monitor("LPWn/PRSn", 50).mean() > 2.0
    assert korvel.families.info("sfp-dd").pin_signals[13] == "Reserved"


BAD_ARGUMENTS = [
    # family, call, error, message, whether the call may reach the instrument
    ("sfp", lambda a: a.read(0x1A0, 0, 4), ValueError,
     "address must be a 7-bit address (0x00 to 0x7f) or an even 8-bit write address (0x80 to 0xfe), "
     "not 0x1a0", False),
    ("sfp", lambda a: a.read(0xA1, 0, 4), ValueError, "or an even 8-bit write address", False),
    ("sfp", lambda a: a.read(0xA0, 200, 100), ValueError,
     "length must be at most 56 from offset 200 (offsets end at 255), not 100", False),
    ("sfp", lambda a: a.read(0xA0, 256, 4), ValueError, "offset must be from 0 to 255", False),
    ("sfp", lambda a: a.read(0xA0, 0, 0), ValueError, "length must be from 1 to 256", False),
    ("sfp", lambda a: a.read(0xA0, 0, 257), ValueError, "length must be from 1 to 256", False),
    ("sfp", lambda a: a.read("0xA0", 0, 4), TypeError, "address must be an integer", False),
    ("sfp", lambda a: a.read(0xA0, 0, 4.0), TypeError, "length must be an integer", False),
    ("sfp", lambda a: a.i2c_master_read(0xA0, 256), ValueError, "length must be from 0 to 255", False),
    ("sfp", lambda a: a.i2c_master_write(0xA0, bytes(256)), ValueError, "at most 255 fit", False),
    ("sfp", lambda a: a.i2c_master_write(0xA0, [1, 300]), ValueError, "each byte of data", False),
    ("sfp", lambda a: a.i2c_master_write(0xA0, "abc"), TypeError, "encode text first", False),
    ("sfp", lambda a: a.i2c_master_write(0xA0, np.array([1, 2.5])), TypeError, "hold integers", False),
    ("sfp", lambda a: a.write(0xA0, 0, bytes(255)), ValueError, "at most 254 fit", False),
    ("sfp", lambda a: a.write(0xA0, 250, bytes(7)), ValueError, "at most 6 fit", False),
    ("sfp", lambda a: a.i2c_write_packet(0xA0, b"", first=2), ValueError, "first must be from 0 to 1",
     False),
    ("sfp", lambda a: a.sig_drive(99, 1), ValueError, "signal must be from 0 to 5 (SFP: TX_Fault", False),
    ("sfp", lambda a: a.sig_drive("TX_Disabled", 1), ValueError, "SFP has no signal 'TX_Disabled'", False),
    ("sfp", lambda a: a.sig_drive(1, 2), ValueError, "state must be from 0 to 1", False),
    ("sfp", lambda a: a.sig_mode(1, 2), ValueError, "mode must be from 0 to 1", False),
    ("sfp", lambda a: a.sig_drive(None, 1), TypeError, "signal must be a name or an index", False),
    ("osfp", lambda a: a.sig_mode(2, 1), ValueError, "signal must be from 0 to 1", False),
    ("osfp", lambda a: a.sig_meas_pullup(0), ValueError, "do not measure signal pull-ups", False),
    ("osfp", lambda a: a.sig_monitor("INT", 100), ValueError, "do not capture sideband signals", False),
    ("sfp", lambda a: a.sig_monitor("RX_LOS", 100, code=9), TypeError, "not both", False),
    ("sfp", lambda a: a.sig_analogue_monitor(0, 100), ValueError, "SFP has no analogue signals", False),
    ("sfp", lambda a: a.sig_meas_pullup("TX_Disable"), ValueError,
     "no pull-up measurement point 'TX_Disable'", False),
    ("sfp", lambda a: a.i2c_bus_meas_pullup(2), ValueError, "line must be from 0 to 1", False),
    ("sfp", lambda a: a.vcc_monitor(2, 100), ValueError, "channel must be from 0 to 1 (SFP: VccR, VccT)", False),
    ("osfp", lambda a: a.vcc_monitor("VccTx", 100), ValueError, "OSFP has no supply channel 'VccTx'", False),
    ("sfp", lambda a: a.vcc_monitor(0, 0), ValueError, "samples must be from 1 to 32750", False),
    ("sfp", lambda a: a.vcc_monitor(0, 32751), ValueError, "samples must be from 1 to 32750", False),
    ("sfp", lambda a: a.i2c_monitor(3_276_801), ValueError, "samples must be from 1 to 3276800", False),
    ("sfp", lambda a: a.i2c_monitor(100, sample_rate=0), ValueError, "sample_rate must be a finite", False),
    ("sfp", lambda a: a.vcc_monitor(0, 100, mv_per_count=float("nan")), ValueError, "mv_per_count", False),
    ("sfp", lambda a: a.vcc_monitor_config(0), ValueError, "level must be from 1 to 20, not 0", False),
    ("sfp", lambda a: a.vcc_monitor_config(True), TypeError, "level must be an integer", False),
    ("sfp", lambda a: a.sig_monitor(samples=100), TypeError, "name a signal, or give", False),
    ("sfp", lambda a: a.i2c_monitor_config(21), ValueError, "level must be from 1 to 20, not 21", False),
    ("sfp", lambda a: a.i2c_master_config(0), ValueError, "frequency must be from 1 to 1000", False),
    ("sfp", lambda a: a.i2c_master_config(1001), ValueError, "frequency must be from 1 to 1000", False),
    ("sfp", lambda a: a.i2c_slave_config(0, -1), ValueError, "parameter must be from 0 to 65535", False),
    ("sfp", lambda a: a.eeprom_read(250, length=10), ValueError, "run past the 256-byte EEPROM", False),
    ("qsfp", lambda a: a.eeprom_write(0, 1, bank=1), ValueError, "bank is used by SFP only", False),
    ("sfp", lambda a: a.eeprom_read(0, bank=2), ValueError, "bank must be from 0 to 1", False),
    ("sfp", lambda a: a.read(0xA0, 128, 4, page=1), ValueError, "did not select page 0x01", True),
    ("qsfp", lambda a: a.read(0xA0, 128, 4, bank=1), ValueError, "has no banks", False),
    ("qsfp", lambda a: a.read(0xA0, 128, 4, page=0x20), ValueError, "did not select page 0x20", True),
    ("qsfp-dd", lambda a: a.read(0xA0, 128, 4, bank=2, page=0x11), ValueError,
     "did not select bank 2, page 0x11", True),
]


@pytest.mark.parametrize("family, call, error, message, reaches", BAD_ARGUMENTS,
                         ids=[f"{row[0]}: {row[3]}" for row in BAD_ARGUMENTS])
def test_bad_arguments_raise_naming_the_argument_and_its_range(bench, family, call, error, message,
                                                               reaches):
    instrument = int(korvel.Family.parse(family))
    with korvel.Analyzer(family, simulated=True) as a:
        bench.clear_frames(instrument)
        with pytest.raises(error) as raised:
            call(a)
        assert message in str(raised.value)
        if not reaches:
            assert bench.frames(instrument) == []  # refused before anything went out


@pytest.mark.parametrize("value, error, message", [
    ("xfp", ValueError, "unknown family 'xfp' (choose one of qsfp, qsfp-dd, sfp, osfp, sfp-dd)"),
    (5, ValueError, "family must be 0 to 4"),
    (-1, ValueError, "family must be 0 to 4"),
    (2.0, TypeError, "family must be a name or a number"),
])
def test_unknown_families_are_refused(value, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        korvel.Analyzer(value, simulated=True)


FAULTS = [
    # fault on the SFP instrument, call, the error, the export named in it
    (sim.Fault(sim.FaultKind.READ_TIMEOUT), lambda a: a.read(0xA0, 20, 4), korvel.TransferError,
     "I2C_Master_Read"),
    (sim.Fault(sim.FaultKind.WRITE_TIMEOUT), lambda a: a.read(0xA0, 20, 4), korvel.TransferError,
     "I2C_Master_Write"),
    (sim.Fault(sim.FaultKind.SHORT_REPLY, short_length=2), lambda a: a.read(0xA0, 20, 4),
     korvel.ShortReply, "I2C_Master_Read"),
    (sim.Fault(sim.FaultKind.SHORT_REPLY, short_length=12), lambda a: a.ping(), korvel.ShortReply,
     "Ping"),
    (sim.Fault(sim.FaultKind.SHORT_REPLY), lambda a: a.sig_read("RX_LOS"), korvel.ShortReply, "Sig_Read"),
    (sim.Fault(sim.FaultKind.SHORT_REPLY, short_length=6), lambda a: a.i2c_master_config_status(),
     korvel.ShortReply, "I2C_Master_Config_status"),
    (sim.Fault(sim.FaultKind.SHORT_REPLY), lambda a: a.vcc_monitor_config_status(),
     korvel.ShortReply, "VCC_Monitor_Config_Status"),
    (sim.Fault(sim.FaultKind.SHORT_REPLY, short_length=1), lambda a: a.sig_meas_pullup(0),
     korvel.ShortReply, "Sig_Meas_PullUP"),
    (sim.Fault(sim.FaultKind.READ_TIMEOUT), lambda a: a.eeprom_read(0, length=4), korvel.TransferError,
     "I2C_Slave_EEPROM_Read"),
    (sim.Fault(sim.FaultKind.SHORT_REPLY, short_length=60, skip=1), lambda a: a.vcc_monitor(0, 100),
     korvel.ShortReply, "VCC_Monitor"),
    (sim.Fault(sim.FaultKind.OTHER_ERROR, target=sim.Target.READ), lambda a: a.i2c_monitor(100),
     korvel.TransferError, "I2C_Monitor"),
    (sim.Fault(sim.FaultKind.INVALID_HANDLE), lambda a: a.sig_drive("TX_Disable", 0),
     korvel.TransferError, "Sig_Drive"),
]


@pytest.mark.parametrize("fault, call, error, operation", FAULTS,
                         ids=[f"{row[0].kind.name} in {row[3]}" for row in FAULTS])
def test_failed_and_short_transfers_raise_and_return_nothing(bench, fault, call, error, operation):
    with korvel.Analyzer("sfp", simulated=True) as sfp:
        bench.inject_fault(SFP, fault)
        with pytest.raises(error) as raised:
            call(sfp)
        assert raised.value.operation == operation and operation in str(raised.value)
        assert isinstance(raised.value, OSError)
        if error is korvel.TransferError:
            assert not isinstance(raised.value, korvel.ShortReply)


def test_nobody_answering_is_a_short_reply_and_partial_results_hold_only_what_arrived(bench):
    with korvel.Analyzer("sfp", simulated=True) as sfp:
        with pytest.raises(korvel.ShortReply, match="status 2"):
            sfp.read(0xA4, 0, 4)  # no device at 0xA4: no byte arrives
        assert sfp.read(0xA4, 0, 4, partial=True) == b""
        whole = sfp.read(0xA0, 20, 4)
        bench.inject_fault(SFP, sim.Fault(sim.FaultKind.SHORT_REPLY, short_length=2))
        assert sfp.read(0xA0, 20, 4, partial=True) == whole[:2] == b"KO"
        bench.inject_fault(SFP, sim.Fault(sim.FaultKind.SHORT_REPLY, short_length=7))
        assert sfp.ping(partial=True) == sfp.ping()[:7]


def test_an_unplugged_instrument_fails_every_request_until_it_is_opened_again(bench):
    with korvel.Analyzer("osfp", simulated=True) as osfp:
        bench.unplug(OSFP)
        with pytest.raises(korvel.TransferError, match="Ping failed with status 0"):
            osfp.ping()
        with pytest.raises(korvel.NoInstrument, match="no instrument of family OSFP attached"):
            osfp.open()
        bench.replug(OSFP)
        osfp.open()
        assert len(osfp.ping()) == 20


@pytest.mark.parametrize("samples, blocks", [(1, 1), (49, 1), (50, 1), (120, 3), (32750, 655)])
def test_captures_ask_for_whole_blocks_and_hold_exactly_the_samples_asked_for(bench, samples, blocks):
    with korvel.Analyzer("qsfp", simulated=True) as qsfp:
        bench.clear_frames(QSFP)
        trace = qsfp.vcc_monitor(2, samples)
        frames = bench.frames(QSFP)
        assert (frames[0][8] << 8 | frames[0][9]) == 100 * blocks  # 2 bytes a sample
        assert len(frames) == 1 + blocks and len(trace) == samples
        assert trace.min() > 3.0  # every sample is a delivered one, none a leftover zero
        bench.clear_frames(QSFP)
        bus = qsfp.i2c_monitor(samples)
        start = bench.frames(QSFP)[0]
        assert int.from_bytes(start[5:9], "big") == 100 * blocks and len(bus) == samples


def test_traces_know_their_time_base_and_keep_it_through_numpy(bench):
    with korvel.Analyzer("sfp", simulated=True) as sfp:
        trace = sfp.vcc_monitor("VccR", 200, sample_rate=1e6)
    assert trace.times[-1] == pytest.approx(199e-6)
    assert (trace * 1000)[10:].sample_rate == 1e6
    assert isinstance(trace.mean(), float) and trace.unit == "V"


def test_upper_pages_are_selected_checked_and_restored(bench):
    with korvel.Analyzer("qsfp", simulated=True) as qsfp:
        qsfp.write(0xA0, 127, [2])
        thresholds = qsfp.read(0xA0, 128, 8, page=3)
        assert qsfp.read(0xA0, 127, 1) == b"\x02"  # what was selected before is back
        qsfp.write(0xA0, 127, [3])
        assert qsfp.read(0xA0, 128, 8) == thresholds
        qsfp.write(0xA0, 127, [0])
        qsfp.write(0xA0, 128, b"\x5a", page=2)  # user EEPROM page
        assert qsfp.read(0xA0, 128, 1, page=2) == b"\x5a"
    with korvel.Analyzer("qsfp-dd", simulated=True) as qdd:
        lanes = qdd.read(0xA0, 128, 4, bank=0, page=0x11)
        assert qdd.read(0xA0, 126, 2) == b"\x00\x00" and len(lanes) == 4


def test_a_bench_opens_every_family_and_closes_them(bench):
    with korvel.bench(simulated=True) as b:
        assert len(b) == 5 and b.families == tuple(korvel.Family)
        assert b.sfp.ping() == b["sfp"].ping() == b[korvel.Family.SFP].ping()
        assert [a.info.name for a in b] == ["QSFP", "QSFP-DD", "SFP", "OSFP", "SFP-DD"]
        analyzers = list(b)
    assert all(a.handle is None for a in analyzers)
    bench.unplug(OSFP)
    with korvel.bench(simulated=True) as b:
        assert "osfp" not in b and "sfp" in b
        with pytest.raises(korvel.NoInstrument, match="no OSFP instrument is open"):
            b.osfp.ping()
    with pytest.raises(korvel.NoInstrument):
        with korvel.bench(simulated=True, families=["sfp", "osfp"]):
            pass


def test_the_context_manager_destroys_once_also_when_the_body_raises(bench):
    analyzer = korvel.Analyzer("qsfp-dd", simulated=True)
    with pytest.raises(RuntimeError, match="boom"):
        with analyzer:
            assert analyzer.handle
            raise RuntimeError("boom")
    assert analyzer.handle is None
    analyzer.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        analyzer.ping()


def test_one_analyzer_shared_by_threads_gets_whole_answers(bench):
    with korvel.Analyzer("sfp", simulated=True) as sfp:
        expected = sfp.read(0xA0, 0, 96)
        results, errors = [], []

        def work():
            try:
                for _ in range(20):
                    results.append(sfp.read(0xA0, 0, 96))
            except Exception as error:  # pragma: no cover - shows in the assertion
                errors.append(error)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors and results == [expected] * 80


def test_the_module_is_described_with_units_flags_and_thresholds(bench):
    with korvel.Analyzer("qsfp", simulated=True) as qsfp:
        qsfp.write(0xA0, 127, [2])
        module = qsfp.module()
        assert qsfp.read(0xA0, 127, 1) == b"\x00"  # page 00h again, as the tool leaves it
    assert module["vendor"]["part_number"] == "KSIM-QSFP28-SR4" and len(module.lanes) == 4
    rx = module.lanes[0]["rx_power"]
    assert rx["unit"] == "mW" and rx["thresholds"] and set(rx["flags"]) >= {"high_alarm", "low_warning"}
    assert "Vendor PN" in module.text and str(module) == module.text
    assert {p["status"] for p in module.pages} == {"read"}


def test_a_module_without_its_lower_memory_raises_and_a_missing_page_is_listed(bench):
    with korvel.Analyzer("sfp", simulated=True) as sfp:
        bench.inject_fault(SFP, sim.Fault(sim.FaultKind.READ_TIMEOUT))
        with pytest.raises(korvel.TransferError, match="I2C_Master_Read"):
            sfp.module()
    with korvel.Analyzer("qsfp-dd", simulated=True) as qdd:
        bench.inject_fault(1, sim.Fault(sim.FaultKind.READ_TIMEOUT, skip=6))
        module = qdd.module()
    assert "unavailable" in {p["status"] for p in module.pages}
    assert module["vendor"]["name"] == "KORVEL-SIM"


@pytest.fixture
def two_sfps(bench):
    """The bench with a second SFP instrument: serials 0003 (the first) and 0006."""
    bench.attach("sfp")
    sfps = [i for i in bench.instruments() if i.family == korvel.Family.SFP]
    assert [(i.index, i.serial) for i in sfps] == [(0, "0003"), (1, "0006")]
    return sfps


def _mark(analyzer, value):
    analyzer.write(0xA2, 128, [value])  # a byte of the module's user EEPROM


@pytest.mark.parametrize("choice", ["0006", "index:1", 1, " usb\\vid_04d8&pid_466f\\0006 "])
def test_two_analyzers_of_one_family_each_reach_their_own_instrument(two_sfps, choice):
    with korvel.Analyzer("sfp", simulated=True) as first, \
            korvel.Analyzer("sfp", simulated=True, instrument=choice) as second:
        _mark(first, 0x11)
        _mark(second, 0x22)
        assert (first.read(0xA2, 128, 1), second.read(0xA2, 128, 1)) == (b"\x11", b"\x22")
    assert "KORVEL_INSTRUMENT_SFP" not in os.environ  # put back as it was


def test_a_choice_that_names_no_instrument_opens_none(two_sfps, monkeypatch):
    for choice in ("0007", "index:2"):
        with pytest.raises(korvel.NoInstrument, match=f"no SFP instrument is '{choice}'"):
            korvel.Analyzer("sfp", simulated=True, instrument=choice).open()
    with pytest.raises(ValueError, match="not an empty text"):
        korvel.Analyzer("sfp", simulated=True, instrument=" ")
    # The host's own variable still counts for analyzers that choose nothing themselves.
    monkeypatch.setenv("KORVEL_INSTRUMENT_SFP", "index:1")
    with korvel.Analyzer("sfp", simulated=True) as chosen:
        _mark(chosen, 0x33)
    with korvel.Analyzer("sfp", simulated=True, instrument=0) as first:
        assert first.read(0xA2, 128, 1) != b"\x33"
    assert os.environ["KORVEL_INSTRUMENT_SFP"] == "index:1"
    monkeypatch.setenv("KORVEL_INSTRUMENT_SFP", "nothing")
    with pytest.raises(korvel.NoInstrument, match="KORVEL_INSTRUMENT_SFP='nothing' chooses"):
        korvel.Analyzer("sfp", simulated=True).open()


def test_threads_opening_analyzers_of_one_family_get_the_instrument_each_chose(two_sfps, bench):
    bench.attach("sfp")  # 0007: one instrument per thread, as two hosts on one module would mix
    wrong = []

    def work(choice, value):
        for _ in range(25):
            with korvel.Analyzer("sfp", simulated=True, instrument=choice) as analyzer:
                _mark(analyzer, value)
                if analyzer.read(0xA2, 128, 1) != bytes([value]):
                    wrong.append(choice)

    threads = [threading.Thread(target=work, args=(choice, value))
               for choice, value in (("0003", 0x44), ("0006", 0x55), ("index:2", 0x66))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
    with korvel.bench(simulated=True, families=["sfp"], instruments={"sfp": "0006"}) as b:
        assert b.sfp.read(0xA2, 128, 1) == b"\x55"
