import os
import sys
from pathlib import Path

import pytest

# Use the installed package when there is one, else the one next to these tests.
try:
    import korvel  # noqa: F401
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

CAPTURES = Path(os.environ.get("KORVEL_CAPTURES_DIR", Path(__file__).resolve().parents[2] / "tests" / "captures"))


@pytest.fixture
def captures_dir():
    if not CAPTURES.is_dir():
        pytest.fail(f"the real captures are missing from {CAPTURES}")
    return CAPTURES
