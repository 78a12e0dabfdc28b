#!/usr/bin/env python3
"""A synthetic sigrok session of I2C traffic with any number of samples, for the viewer's
benchmark: an EEPROM read at 100 kHz (offset write, repeated START, 16 bytes, the last one
NACKed, STOP) over and over with idle gaps between, sampled at 4 MHz like the real captures.

    synth_capture.py OUT.sr SAMPLES
"""
import sys
import zipfile

RATE = 4_000_000
HALF = 20  # samples per half clock period: 100 kHz
CHUNK = 4 << 20


def main():
    out, total = sys.argv[1], int(sys.argv[2])
    data = bytearray()
    seed = 12345

    def level(scl, sda, n):
        data.extend(bytes([scl | (sda << 1)]) * n)

    def bit(value):
        level(0, value, HALF)
        level(1, value, HALF)

    def byte(value, ack):
        for k in range(7, -1, -1):
            bit((value >> k) & 1)
        bit(0 if ack else 1)
        level(0, 0 if ack else 1, 2)

    level(1, 1, 400)
    while len(data) < total:
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        offset = seed & 0xF0
        level(1, 0, HALF)  # START
        byte(0xA0, True)
        byte(offset, True)
        level(0, 1, HALF)  # repeated START
        level(1, 1, HALF)
        level(1, 0, HALF)
        byte(0xA1, True)
        for i in range(16):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            byte((seed >> 16) & 0xFF, i < 15)
        level(0, 0, HALF)  # STOP
        level(1, 0, HALF)
        level(1, 1, 200 + (seed % 1800))
    del data[total:]
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("version", "2")
        z.writestr(
            "metadata",
            "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n"
            "total probes=2\nsamplerate=4 MHz\nprobe1=SCL\nprobe2=SDA\nunitsize=1\n",
        )
        for k, at in enumerate(range(0, len(data), CHUNK)):
            z.writestr("logic-1-%d" % (k + 1), bytes(data[at : at + CHUNK]))


if __name__ == "__main__":
    main()
