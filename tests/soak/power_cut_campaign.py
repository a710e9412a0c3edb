#!/usr/bin/env python3
"""Power-cut campaign: the power fails at hundreds of points of an update.

A unit (vtl-devsim) holds an older firmware, a combined file of two images of
"vtl-demo 1.3.9" booted from image 0. It is updated to "vtl-demo 1.4.0", a
combined file of the same layout as the sample application's
(build/firmware/vtl-demo-app.cimg: a small boot section, a 20 KiB app
section, boot selection data at 0x10000, image 1 stored from 0x11000), with
image 1 selected (-s 1). For each cut point the emulator cuts the power in
the middle of one erase or page program (--fault power@erase:ADDR:1 or
power@write:ADDR:1: the bytes of that operation below ADDR changed, the rest
as before); the update is killed at that moment (the host goes with the
power), the unit powers up a second later and its loader decides what to
boot (the emulator logs the decision and the banner). Then the flash is
judged, a new update is run (the retry), and the unit must boot the new
image 1.

The points: every erase of the update (the main image's 64 KiB unit, the
boot selection sector, the second image's sectors that hold old bytes) at
its start, middle and end, and every page program that changes something
(pages that stay 0xFF are not programmed) at its middle, with the first and
last bytes of each 4 KiB stretch as well.

Each point is judged:

  good            the unit boots an image whose bytes are exactly those of
                  the old or the new firmware's image (or stays in its
                  loader), and the retry makes it boot new image 1
  stale           the boot selection data is the new one (image 1) but the
                  image the unit starts is the old image 1: the selection was
                  written before its image (the order vtlflash documents; the
                  station writes the selection data last)
  damaged         the unit starts an image whose bytes are neither image's
  retry failed    the retry does not end with the new image 1 booting
  not reached     the update never came to the point (it changed nothing
                  there)

--tool vtlflash runs `vtlflash -u` (its documented order: main image, boot
selection data, second image); --tool station runs `vtl-station` (the
boot selection data last). Exit status 0 when no point is damaged, none
fails its retry, and (for the station) none is stale; 1 otherwise; 2 for a
setup failure.

Usage:
  tests/soak/power_cut_campaign.py --bin build/bin [--tool vtlflash|station]
      [--points N] [--jobs J] [--table FILE.md]
"""

import argparse
import collections
import concurrent.futures
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

FLASH_SIZE = 0x400000
OTA_ADDRESS, OTA_SIZE = 0x10000, 0x1000
SECOND_AT = OTA_ADDRESS + OTA_SIZE
APP_BYTES = 20480
SRAM = 0x80400000
UID = "0a0b0c0d"
BOOT_TEXT = b"vtl-demo boot section: the loader checks and starts the app\n"
PAGE, SECTOR, BLOCK = 256, 4096, 65536


def run(args, env=None, timeout=120):
    return subprocess.run(args, env=env, timeout=timeout, capture_output=True, text=True)


def app_data(version, seed):
    rng = random.Random(seed)
    data = bytearray(rng.getrandbits(8) for _ in range(3000)) + bytearray(APP_BYTES - 3000)
    mark = b"VTLAPP1 vtl-demo " + version.encode() + b"\0"
    data[512:512 + len(mark)] = mark
    return bytes(data)


def boot_record(index):
    """The 4 KiB boot selection record the update writes (docs/image-format.md)."""
    head = struct.pack("<IIII", 0x424C5456, 1, index, OTA_SIZE)
    body = head + b"\xff" * (4092 - len(head))
    return body + struct.pack("<I", zlib.crc32(body) & 0xFFFFFFFF)


class Firmware:
    """One combined file and what it puts where in flash."""

    def __init__(self, work, mkimage, version, seed):
        self.version = version
        boot = os.path.join(work, "boot.bin")
        with open(boot, "wb") as f:
            f.write(BOOT_TEXT)
        app = os.path.join(work, "app-%s.bin" % version)
        with open(app, "wb") as f:
            f.write(app_data(version, seed))
        main = os.path.join(work, "main-%s.img" % version)
        second = os.path.join(work, "second-%s.img" % version)
        self.path = os.path.join(work, "fw-%s.cimg" % version)
        sections = ["--section", "boot=" + boot, "--section", "app=%s,sram=0x%X" % (app, SRAM)]
        for args in (["build", "-o", main, "--ota", "0x%X,0x%X" % (OTA_ADDRESS, OTA_SIZE)] +
                     sections, ["build", "-o", second] + sections,
                     ["combine", "-o", self.path, main, second]):
            r = run([mkimage] + args)
            if r.returncode != 0:
                raise SystemExit("vtl-mkimage %s: %s" % (args[0], r.stderr))
        with open(main, "rb") as f:
            self.image0 = f.read()
        with open(second, "rb") as f:
            self.boot_length = struct.unpack_from("<I", f.read(0x24), 0x20)[0]
            f.seek(0)
            self.image1_stored = f.read()[self.boot_length:]  # its boot section is image 0's


def cut_points(new, old):
    """(phase, kind, address) for every point of the update of `old` to `new`."""
    points = []

    def erase(phase, start, size):
        for a in (start, start + size // 2, start + size - 1):
            points.append((phase, "erase", a))

    def writes(phase, start, data):
        for page in range(0, len(data), PAGE):
            chunk = data[page:page + PAGE]
            if all(b == 0xFF for b in chunk):
                continue  # a page that stays erased is not programmed
            at = start + page
            marks = {at + len(chunk) // 2}
            if (at - start) % SECTOR == 0:
                marks.add(at + 1)
            if page + PAGE >= len(data) or (at + PAGE - start) % SECTOR == 0:
                marks.add(at + len(chunk) - 1)
            points.extend((phase, "write", a) for a in sorted(marks))

    erase("main image", 0, BLOCK)
    writes("main image", 0, new.image0)
    erase("boot selection data", OTA_ADDRESS, SECTOR)
    writes("boot selection data", OTA_ADDRESS, boot_record(1))
    # Only sectors that hold old bytes are erased (a blank one is skipped).
    old_end = SECOND_AT + len(old.image1_stored)
    for sector in range(SECOND_AT, old_end, SECTOR):
        erase("second image", sector, SECTOR)
    writes("second image", SECOND_AT, new.image1_stored)
    return points


class Device:
    """vtl-devsim on a flash file, its log read as it comes."""

    def __init__(self, bin_dir, link, flash, faults=()):
        args = [os.path.join(bin_dir, "vtl-devsim"), "--link", link, "--flash", flash,
                "--size", str(FLASH_SIZE), "--uid", UID]
        for spec in faults:
            args += ["--fault", spec]
        self.log_path = flash + ".log"
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(args, stdout=self.log_file, stderr=subprocess.STDOUT)
        if not self.wait_for("listening on", 10):
            self.stop()
            raise RuntimeError("vtl-devsim did not come up: " + self.log())

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_for(self, text, seconds, after=0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            found = self.log().find(text, after)
            if found >= 0:
                return found
            time.sleep(0.02)
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()


def tool_command(args, tool, link, port, image):
    if tool == "station":
        return ([os.path.join(args.bin, "vtl-station"), "--image", image, "--port", link,
                 "-s", "1", "-k", "1", "--retries", "0", "--plain"], None)
    env = dict(os.environ, **{"VTL_PORT_%d" % port: link})
    return ([os.path.join(args.bin, "vtlflash"), "-u", "-c", str(port), "-k", "1", "-s", "1",
             "-i", image], env)


def judge_start(flash, banner, new, old):
    """What the unit started: (image, version) and whether its bytes are that image's."""
    m = re.search(r"app vtl-demo (\S+) image (\d)", banner or "")
    if not m:
        return None, None, True
    version, image = m.group(1), int(m.group(2))
    fw = new if version == new.version else old if version == old.version else None
    if fw is None:
        return image, version, False
    if image == 0:
        intact = flash[:len(fw.image0)] == fw.image0
    else:
        # Image 1 starts through image 0's boot section: that one must be a
        # whole boot section of either firmware.
        stored = fw.image1_stored
        boot = flash[:fw.boot_length]
        intact = (flash[SECOND_AT:SECOND_AT + len(stored)] == stored and
                  boot in (new.image0[:new.boot_length], old.image0[:old.boot_length]))
    return image, version, intact


def run_point(args, index, point, new, old, base):
    phase, kind, address = point
    work = tempfile.mkdtemp(prefix="vtl-power-%d-" % index, dir=args.work)
    link, flash = os.path.join(work, "link"), os.path.join(work, "flash.bin")
    shutil.copyfile(base, flash)
    port = 100 + index
    row = {"index": index, "phase": phase, "kind": kind, "address": address}
    device = Device(args.bin, link, flash, ["power@%s:0x%X:1" % (kind, address)])
    try:
        command, env = tool_command(args, args.tool, link, port, new.path)
        tool = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        cut = None
        while tool.poll() is None and cut is None:
            cut = device.wait_for("power cut", 0.05)
        if cut is None:
            cut = device.wait_for("power cut", 0.2)
        if tool.poll() is None:
            tool.kill()  # the host goes with the power
        tool.wait()
        if cut is None:
            row["outcome"] = "not reached"
            return row
        on = device.wait_for("power on", 5, cut)
        if on is None:
            row["outcome"] = "no power-up"
            return row
        decision = device.log()[on:].split("\n", 1)[0]
        row["after_cut"] = decision[len("power on; "):]
        parts = row["after_cut"].split("; app ", 1)
        banner = "app " + parts[1] if len(parts) == 2 else None
        device.wait_for("loader: ", 3, on + len(decision))  # the window has passed
        with open(flash, "rb") as f:
            picture = f.read()
        image, version, intact = judge_start(picture, banner, new, old)
        record = picture[OTA_ADDRESS:OTA_ADDRESS + SECTOR]
        row["started"] = ("loader stays" if image is None else
                          "%s image %d" % ("new" if version == new.version else "old", image))
        if "fall-back" in row["after_cut"]:
            row["started"] += " (fall-back)"
        if image is not None and not intact:
            row["outcome"] = "damaged"
        elif image == 1 and version == old.version and record == boot_record(1):
            row["outcome"] = "stale"
        else:
            row["outcome"] = "good"
        # The retry: a new update, after which the unit must boot new image 1.
        mark = len(device.log())
        command, env = tool_command(args, args.tool, link, port, new.path)
        retry = run(command, env=env)
        booted = device.wait_for("app vtl-demo %s image 1 unit %s" % (new.version, UID), 5, mark)
        if retry.returncode != 0 or booted is None:
            row["outcome"] = "retry failed"
            row["retry"] = (retry.stdout + retry.stderr)[-300:]
        return row
    finally:
        device.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def base_flash(args, old):
    """A unit that holds the old firmware, booting image 0."""
    flash = os.path.join(args.work, "base.bin")
    link = os.path.join(args.work, "base-link")
    device = Device(args.bin, link, flash)
    try:
        command, env = tool_command(args, "vtlflash", link, 99, old.path)
        command[command.index("-s") + 1] = "0"
        r = run(command, env=env)
        if ":Update OK!" not in r.stdout:
            raise SystemExit("the old firmware could not be flashed: " + r.stdout + r.stderr)
    finally:
        device.stop()
    return flash


def markdown(rows, tool):
    groups = collections.OrderedDict()
    for r in rows:
        key = (r["phase"], r["kind"], r.get("started", "-"), r["outcome"])
        groups.setdefault(key, []).append(r["address"])
    lines = ["| phase | cut in | points | after power-up the unit boots | verdict |",
             "| --- | --- | --- | --- | --- |"]
    for (phase, kind, started, outcome), addresses in groups.items():
        span = "0x%05X..0x%05X" % (min(addresses), max(addresses))
        lines.append("| %s | %s %s | %d | %s | %s |" %
                     (phase, kind, span, len(addresses), started, outcome))
    counts = collections.Counter(r["outcome"] for r in rows)
    lines.append("")
    lines.append("%s: %d points: %s" % (tool, len(rows), ", ".join(
        "%d %s" % (n, what) for what, n in sorted(counts.items()))))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--tool", choices=["vtlflash", "station"], default="station")
    parser.add_argument("--points", type=int, default=0, help="0: all of them")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--table", help="write the markdown table here")
    parser.add_argument("--keep", action="store_true", help="keep each point's files")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.work = tempfile.mkdtemp(prefix="vtl-power-campaign-")
    try:
        mkimage = os.path.join(args.bin, "vtl-mkimage")
        old = Firmware(args.work, mkimage, "1.3.9", 1)
        new = Firmware(args.work, mkimage, "1.4.0", 2)
        points = cut_points(new, old)
        if args.points and args.points < len(points):
            # Spread over the whole update, every phase kept.
            step = len(points) / args.points
            points = [points[int(i * step)] for i in range(args.points)]
        base = base_flash(args, old)
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            rows = list(pool.map(lambda ip: run_point(args, ip[0], ip[1], new, old, base),
                                 enumerate(points)))
        table = markdown(rows, args.tool)
        print(table)
        for r in rows:
            if r["outcome"] not in ("good", "not reached"):
                print("point %d: %s %s at 0x%X: %s (%s) %s" % (
                    r["index"], r["phase"], r["kind"], r["address"], r["outcome"],
                    r.get("after_cut", ""), r.get("retry", "")))
        if args.table:
            with open(args.table, "w") as f:
                f.write(table + "\n")
        bad = sum(1 for r in rows if r["outcome"] in ("damaged", "retry failed", "no power-up")
                  or (r["outcome"] == "stale" and args.tool == "station"))
        print("power-cut campaign (%s): %d points in %.0f s, %d bad" %
              (args.tool, len(rows), time.monotonic() - started, bad))
        return 1 if bad else 0
    finally:
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
