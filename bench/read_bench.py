#!/usr/bin/env python3
"""Direct reads (vtlflash -r) through libvtl and vtl-devsim, timed.

For each case the emulator's flash is filled (the case's bytes from address
0, random bytes after them), the emulator runs with --line-timing, and
`vtlflash -r` reads the case's bytes back into a file. The time is the whole
command's (connection included); the rate is (bytes x 10 / baud) / time, so
1.0 is the line rate and more means the answers crossed compressed. The file
must equal the flash, or the case counts as failed.

Cases: each firmware of the corpus (bench/setup-corpus.sh) alone, and padded
with 0xFF to 1 MiB (a read-back of a whole image slot); a blank device (all
erased, as units come from the factory) read whole; random data as the
control. Each case at every rate of --baud: 921,600 and the rates of USB
serial bridges, 6,000,000 and 12,000,000, by default. Give --build more than
once to compare trees on the same machine.

Usage: bench/read_bench.py [--build build]... [--corpus build/bench-corpus]
                           [--baud 921600,6000000,12000000] [--only WORD]
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FLASH_SIZE = 4 << 20
PADDED_SIZE = 1 << 20


def timed_read(build, workdir, payload, rest, baud):
    link = os.path.join(workdir, "dev.link")
    flash = os.path.join(workdir, "dev.flash")
    with open(flash, "wb") as f:
        f.write(payload + rest[: FLASH_SIZE - len(payload)])
    devsim = subprocess.Popen([os.path.join(build, "bin", "vtl-devsim"), "--link", link, "--flash",
                               flash, "--size", str(FLASH_SIZE), "--line-timing"],
                              stdout=subprocess.PIPE, text=True)
    try:
        for line in devsim.stdout:
            if "listening on" in line:
                break
        out = os.path.join(workdir, "out.bin")
        start = time.monotonic()
        result = subprocess.run([os.path.join(build, "bin", "vtlflash"), "-c", "1", "-b",
                                 str(baud), "-r", "-a", "0", "-l", str(len(payload)), "-f", out],
                                env=dict(os.environ, VTL_PORT_1=link), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        seconds = time.monotonic() - start
        with open(out, "rb") as f:
            good = result.returncode == 0 and f.read() == payload
        if not good:  # what went wrong, below the table
            sys.stderr.write("read of %d bytes at %d baud: exit %d\n%s" % (
                len(payload), baud, result.returncode, result.stderr[-2000:]))
    finally:
        devsim.send_signal(signal.SIGTERM)
        devsim.communicate(timeout=10)
    return seconds if good else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", action="append")
    parser.add_argument("--corpus", default="build/bench-corpus")
    parser.add_argument("--baud", default="921600,6000000,12000000")
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    builds = args.build or ["build"]
    bauds = [int(b) for b in args.baud.split(",")]
    if not os.path.isdir(args.corpus):
        sys.exit("no corpus at %s: run bench/setup-corpus.sh first" % args.corpus)

    rng = random.Random(1)
    rest = bytes(rng.getrandbits(8) for _ in range(FLASH_SIZE))
    cases = []
    for entry in sorted(os.listdir(args.corpus)):
        with open(os.path.join(args.corpus, entry), "rb") as f:
            firmware = f.read()
        name = os.path.splitext(entry)[0]
        cases.append((name, firmware))
        cases.append((name + " in 1 MiB", firmware + b"\xff" * (PADDED_SIZE - len(firmware))))
    cases.append(("blank device, 4 MiB", b"\xff" * FLASH_SIZE))
    cases.append(("random 256 KiB", bytes(rng.getrandbits(8) for _ in range(256 * 1024))))

    workdir = tempfile.mkdtemp(prefix="vtl-read-bench-")
    print("vtl read benchmark: vtlflash -r with --line-timing,")
    print("rate = (bytes x 10 / baud) / time; 1.0 is the line rate")
    print()
    print("| case | bytes | baud | build | time s | rate |")
    print("| --- | ---: | ---: | --- | ---: | ---: |")
    failed = False
    try:
        for name, payload in cases:
            if args.only and args.only not in name:
                continue
            for baud in bauds:
                for build in builds:
                    seconds = timed_read(build, workdir, payload, rest, baud)
                    if seconds is None:
                        failed = True
                        print("| %s | %d | %d | %s | failed | - |" % (name, len(payload), baud,
                                                                     build))
                    else:
                        rate = len(payload) * 10.0 / baud / seconds
                        print("| %s | %d | %d | %s | %.2f | %.2f |"
                              % (name, len(payload), baud, build, seconds, rate), flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
