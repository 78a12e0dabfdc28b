"""The binding's ctypes declarations against the C headers they mirror: every function's result
and argument types, every record's fields, and the constants the binding spells again."""

import ctypes
import re

import pytest

import korvel
from conftest import SOURCE_ROOT
from korvel import _decodelib, _native, bus, module, sim

HEADERS = SOURCE_ROOT / "include" / "korvel"

_SCALARS = {
    "void": None, "bool": ctypes.c_bool, "char": ctypes.c_char, "int": ctypes.c_int, "unsigned": ctypes.c_uint,
    "double": ctypes.c_double, "size_t": ctypes.c_size_t, "int32_t": ctypes.c_int32,
    "uint8_t": ctypes.c_uint8, "uint16_t": ctypes.c_uint16, "uint32_t": ctypes.c_uint32,
    "int64_t": ctypes.c_int64, "uint64_t": ctypes.c_uint64, "AnalyzerHandle": ctypes.c_void_p,
}
_OPAQUE = {"korvel_decode_capture", "korvel_decode_result", "korvel_module_image"}
_RECORDS = dict(_decodelib.RECORDS, KorvelSimFault=sim._FaultStruct,
                KorvelInstrumentInfo=sim._InstrumentRecord)


def _text(name):
    source = (HEADERS / name).read_text(encoding="utf-8")
    source = re.sub(r"/\*.*?\*/", " ", source, flags=re.S)
    source = re.sub(r"//[^\n]*", " ", source)
    return re.sub(r"\s+", " ", source)


def _ctype(declaration):
    """The ctypes type of a C type such as "const double*" or "korvel_decode_result**"."""
    spelled = declaration.replace("const ", "").replace(" *", "*").strip()
    stars = len(spelled) - len(spelled.rstrip("*"))
    base = spelled.rstrip("*").strip()
    if base == "char" and stars == 1:
        return ctypes.c_char_p
    if base in _OPAQUE:
        return ctypes.c_void_p if stars == 1 else ctypes.POINTER(ctypes.c_void_p)
    if base not in _RECORDS and base not in _SCALARS:
        return f"{base}{'*' * stars}"  # a record the binding does not use: compared by name only
    kind = _RECORDS[base] if base in _RECORDS else _SCALARS[base]
    for _ in range(stars):
        kind = ctypes.c_void_p if kind is None else ctypes.POINTER(kind)
    return kind


def _functions(header, macro):
    found = {}
    pattern = rf"{macro} ([\w\s\*]+?)\s*(?:KORVEL_CALL )?\b(\w+)\(([^)]*)\);"
    for result, name, arguments in re.findall(pattern, _text(header)):
        parameters = [] if arguments.strip() in ("", "void") else [
            _ctype(re.sub(r"\b\w+$", "", a.strip())) for a in arguments.split(",")]
        found[name] = (_ctype(result), parameters)
    return found


def _records(header):
    found = {}
    for name, body in re.findall(r"typedef struct (\w+) \{([^}]*)\}", _text(header)):
        fields = []
        for member in filter(None, (m.strip() for m in body.split(";"))):
            match = re.fullmatch(r"(.+?)\s*\b(\w+)(?:\[(\w+)\])?", member)
            kind, field, count = match.groups()
            kind = _ctype(kind)
            if count:
                kind = kind * (3 if count == "KORVEL_DECODE_MODE_COUNT" else int(count))
            fields.append((field, kind))
        found[name] = fields
    return found


def _constants(header):
    return {name: int(value) for name, value in
            re.findall(r"\b(KORVEL_\w+) = (-?\d+)", _text(header))}


_MODULE = {name: kind for name, kind in _decodelib.FUNCTIONS.items() if name.startswith("korvel_module")}
_DECODE = {name: kind for name, kind in _decodelib.FUNCTIONS.items() if name not in _MODULE}


@pytest.mark.parametrize("header, macro, table, complete", [
    ("korvel.h", "KORVEL_API", _native.EXPORTS, True),
    ("sim.h", "KORVEL_API", sim.CONTROL, True),
    ("decode.h", "KORVEL_DECODE_API", _DECODE, False),
    ("module.h", "KORVEL_MODULE_API", _MODULE, False),
])
def test_every_declaration_matches_the_header(header, macro, table, complete):
    declared = _functions(header, macro)
    assert declared, f"no declarations parsed from {header}"
    if complete:
        assert sorted(declared) == sorted(table)
    if header == "korvel.h":
        assert len(declared) == 36
    for name, (result, arguments) in table.items():
        assert name in declared, f"{name} is not in {header}"
        assert (result, arguments) == declared[name], name


def test_every_record_matches_the_header():
    declared = {**_records("decode.h"), **_records("sim.h"), **_records("module.h")}
    for name, record in _RECORDS.items():
        assert [(f[0], f[1]) for f in record._fields_] == declared[name], name


def test_the_constants_spelled_in_the_binding_match_the_headers():
    constants = {**_constants("korvel.h"), **_constants("sim.h"), **_constants("decode.h"),
                 **_constants("module.h")}
    pairs = [(f"KORVEL_FAMILY_{f.name}", f) for f in korvel.Family]
    pairs += [(f"KORVEL_STATUS_{s.name}", s) for s in korvel.Status]
    pairs += [(f"KORVEL_SIM_FAULT_{k.name}", k) for k in sim.FaultKind]
    pairs += [(f"KORVEL_SIM_{t.name}", t) for t in sim.Timing]
    pairs += [(f"KORVEL_SIM_ON_{t.name}", t) for t in sim.Target]
    pairs += [(f"KORVEL_DECODE_END_{e.upper().replace(' ', '_')}", i) for i, e in enumerate(bus._ENDS)]
    pairs += [("KORVEL_DECODE_T_COUNT", bus._PARAMETER_COUNT), ("KORVEL_DECODE_MODE_COUNT", len(bus.MODES)),
              ("KORVEL_DECODE_KIND_ANALOG", 0), ("KORVEL_DECODE_NO_MEMORY", -3)]
    pairs += [(f"KORVEL_MODULE_LAYOUT_{name.replace('-', '')}", value)
              for name, value in module._LAYOUTS.items()]
    pairs += [("KORVEL_MODULE_SELECT_PAGE", module._SELECT_PAGE),
              ("KORVEL_MODULE_SELECT_BANK", module._SELECT_BANK),
              ("KORVEL_MODULE_FORMAT_JSON", module._JSON), ("KORVEL_MODULE_FORMAT_TEXT", module._TEXT),
              ("KORVEL_MODULE_WITH_PAGES", module._WITH_PAGES)]
    for name, value in pairs:
        assert constants[name] == value, name
    text = _text("korvel.h")
    assert f"#define KORVEL_LOGIC_THRESHOLD {korvel.LOGIC_THRESHOLD}" in text
    assert f"#define KORVEL_DROPPED_EDGE_MARK ({korvel.DROPPED_EDGE_MARK})" in text
