"""The binding's family table against the C sources it repeats: the family profiles (codes,
counts, what each family offers) and the signal names of <korvel/families.h>, the one list the
library, the tool and the binding name the signals by."""

import re

import pytest

import korvel
from conftest import SOURCE_ROOT

PROFILE = (SOURCE_ROOT / "src" / "protocol" / "family_profile.h").read_text(encoding="utf-8")
NAMES = (SOURCE_ROOT / "include" / "korvel" / "families.h").read_text(encoding="utf-8")


def _top_level(text, separator=","):
    """``text`` split at the separators outside braces."""
    parts, depth, current = [], 0, ""
    for char in text:
        depth += {"{": 1, "}": -1}.get(char, 0)
        if char == separator and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    return parts + ([current.strip()] if current.strip() else [])


def _profile_rows():
    """Each family's row of kFamilies as {field: text}, by family name."""
    table = re.search(r"kFamilies = \{\{(.*?)\}\};", PROFILE, re.S).group(1)
    rows = {}
    for row in _top_level(table):
        fields = dict(field[1:].split(" = ", 1) for field in _top_level(row.strip()[1:-1]))
        rows[fields["type"].split("::")[1]] = fields
    return rows


def _codes(text):
    return [int(v) for v in re.findall(r"\d+", text)]


def _header_list(macro):
    """The names of a list of families.h, X(index, "name", "description"), by index."""
    body = re.search(rf"#define {macro}\(X\)(.*?)(?:\n\n|\n/\*|\n#)", NAMES, re.S).group(1)
    entries = re.findall(r'X\((\d+), "([^"]+)"', body)
    assert [int(i) for i, _ in entries] == list(range(len(entries)))
    return tuple(name for _, name in entries)


def _variables():
    body = re.search(r"#define KORVEL_FAMILY_LIST\(X\)(.*?)\n\n", NAMES, re.S).group(1)
    return dict(re.findall(r'X\(KORVEL_FAMILY_(\w+), \w+, "[^"]+", "(\w+)"\)', body))


@pytest.mark.parametrize("family", list(korvel.Family), ids=lambda f: f.name)
def test_the_family_table_is_the_libraries_and_the_tools(family):
    row = _profile_rows()[family.name]
    info = korvel.families.info(family)
    pins = _header_list(f"KORVEL_{family.name}_PIN_SIGNALS")
    modes = _header_list("KORVEL_OSFP_MODE_SIGNALS") if family is korvel.Family.OSFP else pins
    assert (info.pin_signals, info.mode_signals) == (pins, modes)
    assert korvel.analyzer.instrument_variable(family) == _variables()[family.name] == \
        row["instrumentVariable"].strip('"')
    pin_map = dict(re.findall(r"\.(offset|count) = (\d+)", row["PinSignalMap"]))
    assert info.first_pin_code == int(pin_map["offset"]) and len(info.pin_signals) == int(pin_map["count"])
    pull_ups = [c for c in _codes(row["PullUpSignalMap"]) if c != 255]
    assert info.pull_up_signals == tuple(info.pin_signals[c - info.first_pin_code] for c in pull_ups)
    assert len(info.vcc_channels) == int(row["vccChannelCount"])
    supplies = re.search(rf"{row['vccChannelNames']}\[\] = \{{(KORVEL_\w+)\(", PROFILE).group(1)
    assert info.vcc_channels == _header_list(supplies)
    analogue = dict(re.findall(r"\.(offset|count) = (\d+)", row["AnalogueSignalMap"]))
    assert len(info.analogue_signals) == int(analogue.get("count", 0))
    assert info.offers_signal_monitor == (row["offersSigMonitor"] == "true")
    assert info.eeprom_banks == int(row["eepromBanks"])
    assert info.name == row["name"].strip('"') and info.lanes == int(row["lanes"])
    assert info.layout.replace("-", "").lower() == row["moduleStandard"].split("::")[1].lower()
