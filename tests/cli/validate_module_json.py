#!/usr/bin/env python3
"""Runs `korvel module` and `korvel watch` with --json on the simulated bench (virtual clock)
and validates each output against its JSON Schema in schemas/: the whole output for module,
every line for watch (JSON Lines), errors included.

usage: validate_module_json.py KORVEL_EXECUTABLE SCHEMA_FOLDER
"""
import json
import pathlib
import subprocess
import sys

import jsonschema

FAMILIES = ["qsfp", "qsfp-dd", "sfp", "osfp", "sfp-dd"]
BENCH = ["--sim", "--virtual-clock", "--json"]

# (schema, command line after the bench options, exit status, one document per line)
CASES = [("module.schema.json", ["-f", f, "module"], 0, False) for f in FAMILIES]
CASES += [("module.schema.json", ["-f", f, "module", "--hex"], 0, False) for f in FAMILIES]
CASES += [("module.schema.json", ["-f", "nonsense", "module"], 1, False)]
CASES += [("watch.schema.json", ["-f", f, "watch", "-c", "2", "-i", "5"], 0, True)
          for f in FAMILIES]
CASES += [("watch.schema.json", ["-f", "sfp", "watch", "-c", "1", "-i", "0"], 1, True)]


def validator(folder, name):
    """A validator of one schema that resolves references to the others in the folder."""
    schemas = {p.name: json.loads(p.read_text()) for p in folder.glob("*.schema.json")}
    schema = schemas[name]
    try:  # jsonschema 4.18 and later
        from referencing import Registry, Resource

        registry = Registry().with_resources(
            (s["$id"], Resource.from_contents(s)) for s in schemas.values())
        return jsonschema.Draft202012Validator(schema, registry=registry)
    except ImportError:  # Debian 12's jsonschema 4.10
        store = {s["$id"]: s for s in schemas.values()}
        resolver = jsonschema.RefResolver.from_schema(schema, store=store)
        return jsonschema.Draft202012Validator(schema, resolver=resolver)


def main():
    korvel, folder = sys.argv[1], pathlib.Path(sys.argv[2])
    passed = failed = 0
    for name, args, status, lines in CASES:
        command = [korvel] + BENCH + args
        run = subprocess.run(command, capture_output=True, text=True, timeout=120)
        problems = []
        if run.returncode != status:
            problems.append(f"exit status {run.returncode}, expected {status}: {run.stderr}")
        documents = run.stdout.splitlines() if lines else [run.stdout]
        if not run.stdout.strip():
            problems.append("no output")
        check = validator(folder, name)
        for text in documents:
            try:
                document = json.loads(text)
            except ValueError as e:
                problems.append(f"not JSON ({e}): {text[:200]}")
                continue
            for error in check.iter_errors(document):
                where = "/".join(str(p) for p in error.absolute_path)
                problems.append(f"at /{where}: {error.message[:300]}")
        if problems:
            failed += 1
            print(f"FAIL {name}: {' '.join(command)}")
            for p in problems[:10]:
                print(f"    {p}")
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
