#!/usr/bin/env python3
"""Runs every command line that a schema in schemas/ lists and validates its --json output.

Each schemas/NAME.schema.json is a JSON Schema (draft 2020-12) with one extra keyword,
"x-korvel-commands": the command lines whose output it describes. An entry is a string (the
arguments after "korvel --sim --virtual-clock --json", expected to exit 0) or an object
{"args": ..., "exit": N, "sim": false, "lines": true}; with "lines" every line of the output is
a document of its own (JSON Lines). Arguments are split as a shell splits them; {captures}
stands for the folder of real captures and {scratch} for a folder of the run's own.
References between the schemas go by their "$id" (https://korvel.invalid/schemas/NAME).

Every command the tool lists (korvel completion commands) must be run by some schema's
command lines, except those named in schemas/uncovered.txt.

    check_schemas.py KORVEL SCHEMAS_DIR CAPTURES_DIR
"""

import json
import pathlib
import shlex
import subprocess
import sys
import tempfile
import warnings

import jsonschema


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def command_of(words, leaves):
    """The leaf command that the words name: the first run of words that is one, after
    global options and their values ("-f sfp i2c read 0x50" names "i2c read")."""
    named = [w for w in words if not w.startswith("-")]
    for start in range(len(named)):
        for n in range(len(named) - start, 0, -1):
            candidate = " ".join(named[start:start + n])
            if candidate in leaves:
                return candidate
    return None


def main():
    korvel, schemas_dir, captures = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3]
    leaves = set(
        json.loads(subprocess.run([korvel, "--json", "completion", "commands"], check=True,
                                  capture_output=True).stdout)["commands"])
    uncovered_file = schemas_dir / "uncovered.txt"
    exempt = set()
    if uncovered_file.exists():
        exempt = {line.strip() for line in uncovered_file.read_text().splitlines()
                  if line.strip() and not line.startswith("#")}

    store = {}
    for path in schemas_dir.glob("*.json"):
        document = load(path)
        store[path.resolve().as_uri()] = document
        if "$id" in document:
            store[document["$id"]] = document

    failures = []
    covered = set()
    checked = 0
    with tempfile.TemporaryDirectory(prefix="korvel-schemas-") as scratch:
        for path in sorted(schemas_dir.glob("*.schema.json")):
            schema = load(path)
            try:
                jsonschema.validators.validator_for(schema).check_schema(schema)
            except jsonschema.SchemaError as e:
                failures.append(f"{path.name}: not a valid schema: {e.message}")
                continue
            cases = schema.get("x-korvel-commands", [])
            if not cases:
                failures.append(f"{path.name}: lists no command lines (x-korvel-commands)")
            with warnings.catch_warnings():
                # Newer releases offer "referencing" instead; Debian 12's has only this.
                warnings.simplefilter("ignore", DeprecationWarning)
                base = schema.get("$id", path.resolve().as_uri())
                resolver = jsonschema.RefResolver(base, schema, store=store)
            validator = jsonschema.validators.validator_for(schema)(schema, resolver=resolver)
            for case in cases:
                if isinstance(case, str):
                    case = {"args": case}
                text = case["args"].format(captures=captures, scratch=scratch)
                words = shlex.split(text)
                prefix = ["--sim", "--virtual-clock"] if case.get("sim", True) else []
                argv = [korvel] + prefix + ["--json"] + words
                run = subprocess.run(argv, capture_output=True, timeout=120)
                label = f"{path.name}: korvel {' '.join(prefix + ['--json'] + words)}"
                checked += 1
                expected = case.get("exit", 0)
                if run.returncode != expected:
                    failures.append(f"{label}: exit {run.returncode}, expected {expected}; "
                                    f"stderr: {run.stderr.decode(errors='replace').strip()}")
                    continue
                try:
                    text = run.stdout.decode("utf-8")
                    pieces = text.splitlines() if case.get("lines") else [text]
                    documents = [json.loads(piece) for piece in pieces if piece.strip()]
                except (UnicodeDecodeError, json.JSONDecodeError) as e:
                    failures.append(f"{label}: not JSON ({e})")
                    continue
                if not documents:
                    failures.append(f"{label}: no output")
                for output in documents:
                    errors = sorted(validator.iter_errors(output), key=lambda e: list(e.path))
                    for error in errors[:5]:
                        where = "/".join(str(p) for p in error.path) or "(top)"
                        failures.append(f"{label}: at {where}: {error.message}")
                if expected == 0:
                    command = command_of(words, leaves)
                    if command:
                        covered.add(command)

    for command in sorted(leaves - covered - exempt):
        failures.append(f"'korvel {command}' has no schema whose command lines run it "
                        f"(add one to schemas/, or name it in schemas/uncovered.txt)")
    for command in sorted(exempt & covered):
        failures.append(f"'korvel {command}' has a schema now: remove it from uncovered.txt")

    for f in failures:
        print(f)
    print(f"{checked} command lines checked against {len(list(schemas_dir.glob('*.schema.json')))}"
          f" schemas; {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
