#!/usr/bin/env python3
"""Writes the SCL and SDA channels of a sigrok logic session as a value-change dump, so that
every shared capture can also be decoded in VCD form: one wire per line, named as the session
names its probe, a change wherever a line changes, times in nanoseconds from the first sample.

    sr_to_vcd.py capture.sr capture.vcd"""
import configparser
import re
import sys
import zipfile

import numpy


def main():
    source, target = sys.argv[1], sys.argv[2]
    with zipfile.ZipFile(source) as archive:
        metadata = configparser.ConfigParser(interpolation=None)
        metadata.read_string(archive.read("metadata").decode())
        device = metadata["device 1"]
        unit = int(device["unitsize"])
        rate = re.fullmatch(r"([0-9.]+) *([kMG]?)Hz", device["samplerate"])
        hertz = float(rate.group(1)) * {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}[rate.group(2)]
        step = 1e9 / hertz
        if step != int(step):
            raise SystemExit(f"{source}: {hertz} Hz is not a whole number of nanoseconds")
        # By name, in the session's own spelling ("SCL", "scl").
        probes = {device[key].upper(): (device[key], int(key[5:]) - 1)
                  for key in device if key.startswith("probe")}
        chunks = sorted((name for name in archive.namelist() if name.startswith("logic-1-")),
                        key=lambda name: int(name.rsplit("-", 1)[1]))
        data = b"".join(archive.read(name) for name in chunks)
    words = numpy.frombuffer(data, dtype=numpy.dtype(f"<u{unit}"))
    lines = [(probes[line][0], code, (words >> probes[line][1]) & 1)
             for line, code in (("SCL", "!"), ("SDA", '"'))]
    changed = numpy.zeros(len(words), dtype=bool)
    changed[0] = True
    for _, _, bits in lines:
        changed[1:] |= bits[1:] != bits[:-1]
    with open(target, "w", newline="\n") as out:
        out.write(f"$comment {source} $end\n$timescale 1 ns $end\n$scope module capture $end\n")
        for name, code, _ in lines:
            out.write(f"$var wire 1 {code} {name} $end\n")
        out.write("$upscope $end\n$enddefinitions $end\n")
        last = [None, None]
        for index in numpy.flatnonzero(changed):
            out.write(f"#{int(index * step)}\n")
            for k, (_, code, bits) in enumerate(lines):
                if bits[index] != last[k]:
                    out.write(f"{bits[index]}{code}\n")
                    last[k] = bits[index]
        # The end of the capture, so that its length is kept.
        out.write(f"#{int((len(words) - 1) * step)}\n")


if __name__ == "__main__":
    main()
