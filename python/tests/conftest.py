import os
import sys
from pathlib import Path

import pytest

# The installed package when there is one (the test command installs it into a fresh venv),
# else the one beside these tests.
try:
    import korvel  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    import korvel  # noqa: F401

from korvel import sim

SOURCE_ROOT = Path(__file__).resolve().parents[2]
CAPTURES = Path(os.environ.get("KORVEL_CAPTURES_DIR", SOURCE_ROOT / "tests" / "captures"))

# Every real capture with the packet text of both decoders: the bus decoder's is NAME.bus where
# the two differ, else NAME.expected.
CAPTURE_NAMES = [
    "pca9571_warning",
    "ds3231_ex1",
    "samsung_syncmaster203b",
    "glasgow-firmware-flash_snippet",
    "ad5258_read_eeprom_32_write_eeprom_63_readback_nack_then_ack",
    "bus-quirks/st_m24c02_powerup_and_reset",
    "bus-quirks/24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_delay",
]


@pytest.fixture
def captures_dir() -> Path:
    if not CAPTURES.is_dir():
        pytest.fail(f"the real captures are missing from {CAPTURES}")
    return CAPTURES


def expected_text(name: str, decoder: str) -> str:
    """The packet text a capture must give: decoder "exported" or "bus"."""
    bus = CAPTURES / f"{name}.bus"
    path = bus if decoder == "bus" and bus.exists() else CAPTURES / f"{name}.expected"
    return path.read_text(encoding="utf-8").strip()


@pytest.fixture
def bench():
    """The simulated bench, reset to one instrument per family (ids 0 to 4), on its virtual
    clock so that pauses and time-outs take no real time."""
    b = sim.Bench()
    b.reset()
    b.virtual_clock(True)
    yield b
    b.reset()
    b.virtual_clock(False)
