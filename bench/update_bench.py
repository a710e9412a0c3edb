#!/usr/bin/env python3
"""Whole firmware updates through vtlflash, libvtl and vtl-devsim, timed.

For each case an image is built with vtl-mkimage, an emulator is started
with --line-timing (and --flash-timing where the case says so), and
`vtlflash -u` flashes the image. The time is that of the image's
programming: from the tool's first ":Erase" line to its ":Update OK!" line
(the connection before and the reboot after are not the image's). The
effective image rate is (image bytes x 10 / baud) / time: 1.0 is the line
rate, more is faster than the line.

Cases: each firmware of the corpus (bench/setup-corpus.sh) alone with -k 1;
each padded with 0xFF into a 1 MiB image, flashed with -k 1 with line and
flash timing over other content (the flash full of random bytes) and onto a
blank device (all erased, as units come from the factory: the device reads
each unit before erasing it and skips the erase of a blank one); random data
with -k 0 and -k 1. Prints figures; checks nothing but that the update
succeeded.

Station rows (vtl-station --skip-unchanged): 300,000 bytes of the corpus's
code padded with 0xFF into a 1 MiB image, -k 1, line and flash timing, onto
a device that already holds it (a re-flash), and onto one that holds it with
one 64 KiB block different; each flashed by a normal station update
("before") and with --skip-unchanged ("after") in the same run. The time is
the unit attempt's from the station's record (connection, the checks at the
end and the reboot included), so these rows are slower than vtlflash's
programming time for the same work. --only station runs them alone.

Usage: bench/update_bench.py [--build build] [--corpus build/bench-corpus]
                             [--baud 921600,3000000] [--only WORD]
                             [--station-baud 921600]
"""
import json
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


class Emulator:
    def __init__(self, binary, workdir, name, timing, fill):
        self.link = os.path.join(workdir, name + ".link")
        flash = os.path.join(workdir, name + ".flash")
        with open(flash, "wb") as f:
            f.write(fill)
        args = [binary, "--link", self.link, "--flash", flash, "--size", str(FLASH_SIZE)] + timing
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        for line in self.process.stdout:
            if "listening on" in line:
                break
        self.flash = flash

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.communicate(timeout=10)


def build_image(mkimage, workdir, name, payload):
    payload_path = os.path.join(workdir, name + ".payload")
    with open(payload_path, "wb") as f:
        f.write(payload)
    image = os.path.join(workdir, name + ".img")
    subprocess.run([mkimage, "build", "-o", image, "--section",
                    "boot=%s,sram=0x08000000" % payload_path],
                   check=True, stdout=subprocess.DEVNULL)
    return image


def timed_update(tool, link, baud, verify, image):
    env = dict(os.environ, VTL_PORT_1=link)
    process = subprocess.Popen([tool, "-u", "-c", "1", "-b", str(baud), "-k", str(verify),
                                "-i", image], stdout=subprocess.PIPE, env=env)
    start = end = None
    ok = False
    for raw in process.stdout:
        now = time.monotonic()
        line = raw.decode(errors="replace")
        if start is None and ":Erase" in line:
            start = now
        if ":Update OK!" in line:
            end = now
            ok = True
    process.wait()
    if not ok or start is None:
        return None
    return end - start


def station_update(station, link, baud, image, workdir, skip):
    """One vtl-station unit attempt; its record."""
    record = os.path.join(workdir, "station.jsonl")
    if os.path.exists(record):
        os.remove(record)
    args = [station, "--image", image, "-k", "1", "-b", str(baud), "--plain", "--retries", "0",
            "--record", record, "--port", link] + (["--skip-unchanged"] if skip else [])
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(record) as f:
        return json.loads(f.readline())


def station_rows(bindir, corpus, workdir, baud):
    """The station's re-flash with and without --skip-unchanged."""
    code = b""
    for entry in sorted(os.listdir(corpus)):
        with open(os.path.join(corpus, entry), "rb") as f:
            code += f.read()
    code = code[:300000]
    payload = code + b"\xff" * (PADDED_SIZE - 64 - len(code))
    mkimage = os.path.join(bindir, "vtl-mkimage")
    image = build_image(mkimage, workdir, "station", payload)
    changed = bytearray(payload)
    for i in range(200, 4000):  # code in the first block only (the header is there too)
        changed[i] ^= 0x5A
    changed_image = build_image(mkimage, workdir, "station-changed", bytes(changed))
    with open(image, "rb") as f:
        held = f.read()
    held += b"\xff" * (FLASH_SIZE - len(held))  # the flash after an update with the image
    size = os.path.getsize(image)
    print()
    print("vtl-station, %d-byte image (300,000 bytes of code, 0xFF after), -k 1, line+flash "
          "timing, %d baud;" % (size, baud))
    print("time = the unit attempt's (record), rate = (image bytes x 10 / baud) / time")
    print()
    print("| case | station | skipped / blocks | time s | rate |")
    print("| --- | --- | ---: | ---: | ---: |")
    failed = False
    for case, flashed in (("same image again", image), ("one 64 KiB block changed", changed_image)):
        for skip in (False, True):
            emulator = Emulator(os.path.join(bindir, "vtl-devsim"), workdir, "unit",
                                ["--line-timing", "--flash-timing"], held)
            try:
                rec = station_update(os.path.join(bindir, "vtl-station"), emulator.link, baud,
                                     flashed, workdir, skip)
            finally:
                emulator.stop()
            label = "--skip-unchanged" if skip else "normal"
            blocks = "%s / %s" % (rec.get("skipped_blocks", "-"), rec.get("total_blocks", "-"))
            if rec["result"] != "ok":
                failed = True
                print("| %s | %s | %s | failed | - |" % (case, label, blocks))
            else:
                rate = size * 10.0 / baud / rec["seconds"]
                print("| %s | %s | %s | %.2f | %.2f |" % (case, label, blocks, rec["seconds"],
                                                          rate))
            sys.stdout.flush()
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--corpus", default="build/bench-corpus")
    parser.add_argument("--baud", default="921600,3000000")
    parser.add_argument("--only", default="")
    parser.add_argument("--station-baud", type=int, default=921600)
    args = parser.parse_args()
    bindir = os.path.join(args.build, "bin")
    devsim = os.path.join(bindir, "vtl-devsim")
    tool = os.path.join(bindir, "vtlflash")
    mkimage = os.path.join(bindir, "vtl-mkimage")
    bauds = [int(b) for b in args.baud.split(",")]
    if not os.path.isdir(args.corpus):
        sys.exit("no corpus at %s: run bench/setup-corpus.sh first" % args.corpus)

    rng = random.Random(1)
    other = bytes(rng.getrandbits(8) for _ in range(FLASH_SIZE))
    erased = b"\xff" * FLASH_SIZE
    cases = []  # (name, payload, -k, flash timing, flash contents before)
    for entry in sorted(os.listdir(args.corpus)):
        with open(os.path.join(args.corpus, entry), "rb") as f:
            firmware = f.read()
        name = os.path.splitext(entry)[0]
        cases.append((name, firmware, 1, False, erased))
        padded = firmware + b"\xff" * (PADDED_SIZE - 64 - len(firmware))
        cases.append((name + " in 1 MiB", padded, 1, True, other))
        cases.append((name + " in 1 MiB, blank device", padded, 1, True, erased))
    noise = bytes(rng.getrandbits(8) for _ in range(256 * 1024))
    cases.append(("random 256 KiB", noise, 0, False, erased))
    cases.append(("random 256 KiB", noise, 1, False, erased))

    workdir = tempfile.mkdtemp(prefix="vtl-update-bench-")
    print("vtl update benchmark: image programming time (first erase to ':Update OK!'),")
    print("rate = (image bytes x 10 / baud) / time; 1.0 is the line rate")
    print()
    print("| case | image bytes | -k | timing | baud | time s | rate |")
    print("| --- | ---: | ---: | --- | ---: | ---: | ---: |")
    failed = False
    try:
        for index, (name, payload, verify, flash_timing, fill) in enumerate(cases):
            if args.only and args.only not in name:
                continue
            image = build_image(mkimage, workdir, "case%d" % index, payload)
            size = os.path.getsize(image)
            timing = ["--line-timing"] + (["--flash-timing"] if flash_timing else [])
            for baud in bauds:
                emulator = Emulator(devsim, workdir, "dev", timing, fill)
                try:
                    seconds = timed_update(tool, emulator.link, baud, verify, image)
                finally:
                    emulator.stop()
                label = "line+flash" if flash_timing else "line"
                if seconds is None:
                    failed = True
                    print("| %s | %d | %d | %s | %d | failed | - |" % (name, size, verify, label, baud))
                else:
                    rate = size * 10.0 / baud / seconds
                    print("| %s | %d | %d | %s | %d | %.2f | %.2f |"
                          % (name, size, verify, label, baud, seconds, rate))
                sys.stdout.flush()
        if not args.only or args.only == "station":
            failed = station_rows(bindir, args.corpus, workdir, args.station_baud) or failed
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
