#!/usr/bin/env bash
# Compares korvel-decode with sigrok-cli's I2C decoder on large .sr files built by concatenating
# the shared real captures: same bytes and acknowledge bits, and whole-command run times.
#   scripts/compare-sigrok.sh BUILD_DIR [CAPTURES_DIR] [REPEATS]
# BUILD_DIR holds a built korvel-decode (src/decode_api/libkorvel-decode.so). Needs sigrok-cli
# (scripts/install-deps.sh --with-sigrok) and python3.
set -euo pipefail
build=$(realpath "${1:?build directory}")
captures=$(realpath "${2:-$(dirname "$0")/../tests/captures}")
repeats=${3:-5}
root=$(realpath "$(dirname "$0")/..")
# KEEP=DIR keeps the built captures there.
if [ -n "${KEEP:-}" ]; then
  work=$KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

lib=$(dirname "$(find "$build" -name 'libkorvel-decode.so' | head -1)")
cc -O2 -I "$root/include" "$root/bench/korvel_decode_file.c" -L "$lib" -lkorvel-decode \
  -Wl,-rpath,"$lib" -o "$work/korvel_decode_file"

# Big captures: every shared capture remapped to SCL bit 0 and SDA bit 1, joined with a short
# idle gap, the whole repeated; "busy" leaves out the two long quiet captures.
python3 - "$captures" "$work" <<'PY'
import sys, zipfile, configparser, os
captures, work = sys.argv[1], sys.argv[2]
def logic(path):
    z = zipfile.ZipFile(path)
    meta = configparser.ConfigParser()
    meta.read_string(z.read('metadata').decode())
    dev = meta['device 1']
    probes = int(dev.get('total probes', '8'))
    names = [dev.get('probe%d' % (i + 1), str(i)).lower() for i in range(probes)]
    scl = names.index('scl') if 'scl' in names else 0
    sda = names.index('sda') if 'sda' in names else 1
    unit = int(dev.get('unitsize', '1'))
    chunks = sorted((n for n in z.namelist() if n.startswith('logic-1')),
                    key=lambda n: int(n.rsplit('-', 1)[1]))
    data = b''.join(z.read(n) for n in chunks)
    if unit == 1:
        table = bytes(((b >> scl) & 1) | (((b >> sda) & 1) << 1) for b in range(256))
        return data.translate(table)
    # Wider samples (glasgow's 16 channels): the byte of each line, one sample at a time.
    c, d = data[scl // 8::unit], data[sda // 8::unit]
    return bytes(((x >> (scl % 8)) & 1) | (((y >> (sda % 8)) & 1) << 1) for x, y in zip(c, d))
small = ['pca9571_warning', 'ds3231_ex1', 'ad5258_read_eeprom_32_write_eeprom_63_readback_nack_then_ack',
         'samsung_syncmaster203b', 'glasgow-firmware-flash_snippet']
large = ['bus-quirks/st_m24c02_powerup_and_reset',
         'bus-quirks/24aa025uid_seqrndread128_bytewrite128_seqrndread128_1ms_delay']
idle = b'\x03' * 4000
def write(name, parts, times):
    body = b''.join(logic(os.path.join(captures, p + '.sr')) + idle for p in parts) * times
    with zipfile.ZipFile(os.path.join(work, name), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('version', '2')
        z.writestr('metadata', '[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n'
                   'total probes=2\nsamplerate=4 MHz\ntotal analog=0\nprobe1=SCL\nprobe2=SDA\nunitsize=1\n')
        step = 4 << 20
        for i in range(0, len(body), step):
            z.writestr('logic-1-%d' % (i // step + 1), body[i:i + step])
    print('%s: %.1f M samples' % (name, len(body) / 1e6))
write('mixed.sr', small + large, 2)
write('busy.sr', small, 40)
PY

# Random traffic with the situations that trip simple decoders: repeated STARTs inside the
# acknowledge clock, extra clock pulses before a repeated START, NACKs, timing jitter.
python3 - "$work/random.sr" 1 6000 <<'PY'
import random, zipfile, sys
random.seed(int(sys.argv[2]))
out = []
scl = sda = 1
def hold(n):
    out.extend([scl | (sda << 1)] * max(1, int(n)))
def jit(n): return n + random.randint(0, 3)
L, H = 10, 10
def bit(v):
    global scl, sda
    hold(jit(L // 2)); sda = v; hold(jit(L // 2)); scl = 1; hold(jit(H)); scl = 0
def start():
    global sda, scl
    sda = 0; hold(jit(H)); scl = 0
def rstart():
    global sda, scl
    hold(jit(L // 2)); sda = 1; hold(jit(L // 2)); scl = 1; hold(jit(H)); start()
def stop():
    global sda, scl
    hold(jit(L // 2)); sda = 0; hold(jit(L // 2)); scl = 1; hold(jit(H)); sda = 1; hold(jit(40))
def byte(v, ack):
    for k in range(7, -1, -1): bit((v >> k) & 1)
    bit(0 if ack else 1)
def byte_sr_in_ack(v):
    global scl, sda
    for k in range(7, -1, -1): bit((v >> k) & 1)
    hold(jit(L // 2)); sda = 1; hold(jit(L // 2)); scl = 1; hold(jit(H // 2)); start()
hold(100)
for t in range(int(sys.argv[3])):
    start()
    segs = random.randint(1, 3)
    for s in range(segs):
        kind = random.random()
        byte(random.choice([0xa0, 0xa1, 0x50, 0x51, 0xd0, 0xd1, 0x34, 0x35]), random.random() < 0.8)
        for _ in range(random.randint(0, 4)):
            byte(random.randint(0, 255), random.random() < 0.85)
        if s < segs - 1:
            r = random.random()
            if r < 0.2:
                byte_sr_in_ack(random.randint(0, 255))
                continue
            if r < 0.4:
                for _ in range(random.randint(1, 3)): bit(1)
            rstart()
    stop()
    hold(jit(60))
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('version', '2')
    z.writestr('metadata', '[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\ntotal probes=2\nsamplerate=4 MHz\ntotal analog=0\nprobe1=SCL\nprobe2=SDA\nunitsize=1\n')
    z.writestr('logic-1-1', bytes(out))
print('random.sr: %.1f M samples' % (len(out) / 1e6))
PY

# sigrok's annotations to the same text: one packet per STOP, bytes with their ACK bit.
to_text() {
  python3 -c '
import sys
packets, packet, byte = [], [], None
for line in sys.stdin:
    a = line.split(": ", 1)[1].strip() if ": " in line else ""
    if a.startswith("Address write: "): byte = int(a.split(": ")[1], 16) << 1
    elif a.startswith("Address read: "): byte = int(a.split(": ")[1], 16) << 1 | 1
    elif a.startswith("Data read: ") or a.startswith("Data write: "): byte = int(a.split(": ")[1], 16)
    elif a in ("ACK", "NACK") and byte is not None:
        packet.append("%02x %d" % (byte, a == "NACK")); byte = None
    elif a == "Stop":
        if packet: packets.append(" ".join(packet))
        packet = []
print(",".join(packets))'
}

annotations=i2c=start:repeat-start:stop:ack:nack:address-read:address-write:data-read:data-write
best() { # best wall time of $repeats runs, in seconds
  local t0 t1 t best=999
  for _ in $(seq "$repeats"); do
    t0=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    t1=$(date +%s.%N)
    best=$(python3 -c "print('%.4f' % min($best, $t1 - $t0))")
  done
  echo "$best"
}
for f in "$work"/mixed.sr "$work"/busy.sr "$work"/random.sr; do
  sigrok-cli -i "$f" -P i2c:scl=SCL:sda=SDA -A "$annotations" | to_text > "$work/sigrok.txt"
  "$work/korvel_decode_file" "$f" > "$work/korvel.txt"
  if cmp -s "$work/sigrok.txt" "$work/korvel.txt"; then same=same; else same=DIFFERENT; fi
  ts=$(best sigrok-cli -i "$f" -P i2c:scl=SCL:sda=SDA -A "$annotations")
  tk=$(best "$work/korvel_decode_file" "$f")
  echo "$(basename "$f"): bytes $same; sigrok-cli ${ts}s, korvel-decode ${tk}s," \
    "$(python3 -c "print('%.0fx' % ($ts / max($tk, 0.001)))") faster"
done
