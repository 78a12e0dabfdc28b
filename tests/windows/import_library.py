#!/usr/bin/env python3
"""Lists the imports of a Windows import library (.lib) as "ORDINAL NAME", one a line, sorted by
name, read from its short import members (the PE/COFF format's import library entries: the
symbol, the DLL, the ordinal or name hint, the kind of import and how the name is taken).
llvm-readobj shows the names but not the hints, which carry the ordinals here.

    import_library.py korvel.lib [--dll korvel.dll]

Exits 1, naming the member, when an entry is not a by-name code import of that DLL."""
import struct
import sys

IMPORT_CODE = 0
IMPORT_NAME = 1  # the name as it stands, the hint a guess at its ordinal


def members(data):
    if not data.startswith(b"!<arch>\n"):
        raise SystemExit("not an archive")
    at = 8
    while at + 60 <= len(data):
        size = int(data[at + 48:at + 58].decode().strip())
        yield data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)


def main():
    path = sys.argv[1]
    dll = sys.argv[sys.argv.index("--dll") + 1] if "--dll" in sys.argv else None
    imports = []
    with open(path, "rb") as f:
        data = f.read()
    for member in members(data):
        sig1, sig2 = struct.unpack_from("<HH", member)
        if sig1 != 0 or sig2 != 0xFFFF:
            continue  # the import descriptor, its terminator and the archive's symbol tables
        _, machine, _, size, hint, kinds = struct.unpack_from("<HHIIHH", member, 4)
        symbol, library = member[20:20 + size].split(b"\0")[:2]
        name_type = (kinds >> 2) & 7
        problems = []
        if machine != 0x8664:
            problems.append(f"machine {machine:#x}, not x86-64")
        if kinds & 3 != IMPORT_CODE or name_type != IMPORT_NAME:
            problems.append(f"type {kinds & 3}, name type {name_type}: not a code import by name")
        if dll is not None and library.decode() != dll:
            problems.append(f"imported from {library.decode()}, not {dll}")
        if problems:
            print(f"{path}: {symbol.decode()}: " + "; ".join(problems), file=sys.stderr)
            sys.exit(1)
        imports.append((symbol.decode(), hint))
    for name, ordinal in sorted(imports):
        print(ordinal, name)


if __name__ == "__main__":
    main()
