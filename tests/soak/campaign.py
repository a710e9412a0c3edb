#!/usr/bin/env python3
"""Fault campaign: seeded fault schedules against the built programs.

Each schedule flashes one image into one emulated device (vtl-devsim) with
vtlflash -u, under faults drawn from its seed: flash faults of every kind
(failing, cut-short and lying writes, failing erases and reads, reads with a
flipped bit, the random mode), line faults (noise, lost bytes, muted syncs), a
device that stalls, an emulator killed and restarted during the update, and a
tool run killed part-way and started again. The images are small plain
images and combined files (a container and two images one after the other)
whose second image starts at an unaligned address inside the 64 KiB block
that holds the end of the main image and the boot selection data.

Each schedule is judged by its flash file against the plan (the layout that
`vtl-mkimage info` states for the image):

  good update     the tool printed ":Update OK!" and the flash holds the plan
  honest failure  the tool did not print ":Update OK!"
  false OK        the tool printed ":Update OK!" but the flash differs
  hang            the tool was still running after --hang-seconds
  crash           a program died of a signal nobody sent, exited with an
                  unexpected status, or a sanitizer reported something

The flash holds the plan when the main image, the boot selection record (for
the requested boot image index) and the second image are there byte for
byte, and, in a schedule whose runs were not cut short, the bytes of the
second image's first block below its start that belong to neither image nor
record still hold what the flash held before.

Misbehaving devices (--misbehaving N) add N schedules whose device is
vtl-test-device, which answers the handshake and then drips its answers a
byte a second or floods the line with bytes that are no frames (in turn):
no update can succeed there, so each must end in an honest failure within
the hang limit (the tool's own attempts and pauses take about two minutes
against a dripping device, so these schedules allow at least
MISBEHAVING_HANG_SECONDS).

Usage:
  tests/soak/campaign.py --bin build/bin --schedules 1000 [--jobs 8] [--seed 1]
  tests/soak/campaign.py --bin build/bin --only 417     # one schedule, verbose

Exit status: 0 when there was no false OK, hang or crash; 1 otherwise; 2 for
a setup failure. The last line reads "campaign: N passed, M failed".
"""

import argparse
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

FLASH_SIZE = 0x100000
BLOCK = 0x10000
PORT = 5
MISBEHAVING_MODES = ["drip", "flood"]
MISBEHAVING_HANG_SECONDS = 240
FLASH_KINDS = ["erase", "erase4k", "write", "write-lie", "read", "corrupt-read"]
SANITIZER_MARKS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                   "ThreadSanitizer", "LeakSanitizer")


# ---- images -----------------------------------------------------------------

class Image:
    """An image file and the plan the tool programs from it."""

    def __init__(self, name, path, plan, data):
        self.name = name
        self.path = path
        self.data = data
        self.main_offset = plan["mainImageOffset"]
        self.main_length = plan["mainImageLength"]
        self.ota = plan.get("otaAddress", 0xFFFFFFFF)
        self.ota_size = plan.get("otaSize", 0xFFFFFFFF)
        self.second_offset = plan.get("secondImageOffset")
        self.combined = self.second_offset is not None

    def has_ota(self):
        return self.ota != 0xFFFFFFFF and self.ota_size != 0xFFFFFFFF

    def second_address(self):
        return (self.ota + self.ota_size) & 0xFFFFFFFF

    def regions(self, index):
        """(flash address, expected bytes) of everything the plan programs."""
        out = [(0, self.data[self.main_offset:self.main_offset + self.main_length])]
        if self.has_ota():
            out.append((self.ota, boot_record(self.ota_size, index if self.combined else 0)))
        if self.combined:
            out.append((self.second_address(), self.data[self.second_offset:]))
        return out


def run_failure(hung, hang_why, text, died, died_why, status):
    """The verdict of a run that hung or crashed, (None, "") for one that
    ended by itself: a hang, a sanitizer report in `text`, the device that
    died, or a status other than 0."""
    if hung:
        return "hang", hang_why
    if any(mark in text for mark in SANITIZER_MARKS):
        return "crash", "sanitizer report"
    if died:
        return "crash", died_why
    if status != 0:
        return "crash", "vtlflash ended with status %d" % status
    return None, ""

def exit_text(status):
    """A child's wait status as a person reads it."""
    if status < 0:
        try:
            return "killed by %s" % signal.Signals(-status).name
        except ValueError:
            return "killed by signal %d" % -status
    return "exit status %d" % status


def boot_record(ota_size, index):
    """The 4 KiB boot selection record as docs/image-format.md lays it out."""
    body = struct.pack("<IIII", 0x424C5456, 1, index, ota_size) + b"\xff" * (4096 - 16 - 4)
    return body + struct.pack("<I", zlib.crc32(body) & 0xFFFFFFFF)


def run_checked(argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(" ".join(argv) + " failed:\n" + result.stdout + result.stderr)
    return result.stdout


def plan_of(mkimage, path):
    out = run_checked([mkimage, "info", path])
    line = next((l for l in out.splitlines() if l.startswith("tool plan:")), None)
    if line is None:
        raise RuntimeError("no tool plan in the info of " + path)
    return {k: int(v, 16) for k, v in re.findall(r"(\w+) (0x[0-9A-Fa-f]+)", line)}


def make_images(mkimage, folder):
    """Small images: a plain one, and combined files whose second image
    starts unaligned in the block of the main image's end."""
    rng = random.Random(20260101)

    def blob(name, size):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(bytes(rng.getrandbits(8) for _ in range(size)))
        return path

    boot = blob("boot.bin", 0x300)
    specs = [
        # name, main app size, ota address, ota size, second app size, form
        ("plain", 0x1A345, "0x30000,0x1000", None, None),
        ("container", 0x16000, "0x1B000,0x1800", 0x9C40, "container"),
        ("concat", 0x2A100, "0x2C000,0x2300", 0x14321, "concat"),
        ("container-wide", 0x5000, "0x8000,0x1A80", 0x22000, "container"),
    ]
    images = []
    for name, main_size, ota, second_size, form in specs:
        main = os.path.join(folder, name + "-main.img")
        run_checked([mkimage, "build", "-o", main, "--ota", ota, "--section", "boot=" + boot,
                     "--section", "app=" + blob(name + "-app.bin", main_size) + ",sram=0x08000000"])
        path = main
        if form:
            second = os.path.join(folder, name + "-second.img")
            run_checked([mkimage, "build", "-o", second, "--section", "boot=" + boot, "--section",
                         "app=" + blob(name + "-app2.bin", second_size) + ",sram=0x08000000"])
            path = os.path.join(folder, name + ".cimg")
            argv = [mkimage, "combine", "-o", path, main, second]
            if form == "concat":
                argv.append("--concat")
            run_checked(argv)
        with open(path, "rb") as f:
            data = f.read()
        image = Image(name, path, plan_of(mkimage, path), data)
        if image.combined:
            second = image.second_address()
            main_end = image.main_length
            assert second % 4096 != 0, name + ": the second image must start unaligned"
            assert second // BLOCK == (main_end - 1) // BLOCK, name + ": must share a block"
        images.append(image)
    return images


# ---- schedules --------------------------------------------------------------

class Schedule:
    """Everything one seed decides."""

    def __init__(self, seed, images, verify_flags):
        rng = random.Random(seed)
        self.seed = seed
        self.image = rng.choice(images)
        self.index = rng.choice([0, 1])
        self.verify = rng.choice(verify_flags)
        self.baud = rng.choice([115200, 921600])
        self.faults = []
        self.event = rng.choices(["none", "stall", "restart", "kill"], [5, 2, 2, 2])[0]
        self.event_delay = rng.uniform(0.02, 0.4)
        self.event_length = rng.uniform(0.3, 2.5)
        regions = self.image.regions(self.index)
        # Flash faults aim at what the plan programs, and at the shared block.
        targets = [a + rng.randrange(len(b)) for a, b in regions for _ in range(2)]
        if self.image.combined:
            targets.append(self.image.second_address() // BLOCK * BLOCK + rng.randrange(BLOCK))
        for _ in range(rng.choice([0, 1, 1, 2, 3])):
            kind = rng.choice(FLASH_KINDS)
            count = rng.choice([1, 1, 2, 3, 6])
            self.faults.append("%s@0x%X:%d" % (kind, rng.choice(targets), count))
        extra = rng.random()
        if extra < 0.15:
            # Per flash step: a 64 KiB block is 256 page programs.
            self.faults.append("random:%s" % rng.choice(["0.0002", "0.001", "0.003"]))
        elif extra < 0.25:
            self.faults.append("noise:%s" % rng.choice(["0.00002", "0.0001"]))
        elif extra < 0.35:
            self.faults.append("drop:%s" % rng.choice(["0.00002", "0.0001"]))
        elif extra < 0.42:
            self.faults.append("mute:%d" % rng.choice([1, 3, 8]))
        self.old_flash = random.Random(seed * 7919).randbytes(FLASH_SIZE)

    def describe(self):
        return "seed %d: %s index %d -k %d -b %d faults [%s] event %s" % (
            self.seed, self.image.name, self.index, self.verify, self.baud,
            " ".join(self.faults), self.event)


# ---- running ----------------------------------------------------------------

class Emulator:
    def __init__(self, devsim, link, flash, seed, faults, log, misbehaving=None):
        argv = [devsim, "--link", link, "--flash", flash, "--size", str(FLASH_SIZE),
                "--seed", str(seed)]
        for f in faults:
            argv += ["--fault", f]
        if misbehaving:
            # The test device in place of the emulator: same link and flash.
            argv = [misbehaving[0], "--link", link, "--flash", flash, "--size",
                    str(FLASH_SIZE), "--mode", misbehaving[1]]
        self.log = open(log, "ab")
        start = self.log.tell()  # a restarted emulator appends to the same log
        self.process = subprocess.Popen(argv, stdout=self.log, stderr=self.log)
        self.link = link
        self.ready = self._wait_ready(log, start)

    def _wait_ready(self, log, start):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            with open(log, "rb") as f:
                f.seek(start)
                if b"listening on " + self.link.encode() in f.read():
                    return True
            time.sleep(0.01)
        return False

    def died(self):
        return self.process.poll() is not None

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)  # a stalled one must hear the stop
            self.process.send_signal(sig)
        try:
            status = self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        if not self.log.closed:
            self.log.close()
        return status


def run_tool(vtlflash, schedule, link, out_path, hang_seconds, on_started, started):
    """Runs one update; returns (status, output, hung, stopped_by_us)."""
    env = dict(os.environ)
    env["VTL_PORT_%d" % PORT] = link
    argv = [vtlflash, "-u", "-i", schedule.image.path, "-c", str(PORT), "-b",
            str(schedule.baud), "-k", str(schedule.verify), "-s", str(schedule.index)]
    with open(out_path, "wb") as out:
        process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        started.append(process)
        stopped = on_started(process) if on_started else False
        try:
            status = process.wait(hang_seconds)
            hung = False
        except subprocess.TimeoutExpired:
            process.kill()
            status = process.wait()
            hung = True
    with open(out_path, "rb") as f:
        output = f.read().decode(errors="replace")
    return status, output, hung, stopped


def judge_flash(schedule, flash_path, exact_gap):
    """None when the flash holds the plan, else what differs."""
    with open(flash_path, "rb") as f:
        flash = f.read()
    image = schedule.image
    for address, expected in image.regions(schedule.index):
        got = flash[address:address + len(expected)]
        if got != expected:
            bad = next(i for i in range(len(expected)) if i >= len(got) or got[i] != expected[i])
            return "flash 0x%X differs from the plan (%d bytes from 0x%X)" % (
                address + bad, len(expected), address)
    if exact_gap and image.combined:
        # The main image's steps erase whole 64 KiB units up to its end;
        # above that the flash holds what it held before the update.
        second = image.second_address()
        covered = [(a, a + len(b)) for a, b in image.regions(schedule.index)]
        main_units_end = (image.main_length + BLOCK - 1) // BLOCK * BLOCK
        for a in range(second // BLOCK * BLOCK, second):
            if any(lo <= a < hi for lo, hi in covered):
                continue
            want = 0xFF if a < main_units_end else schedule.old_flash[a]
            if flash[a] != want:
                return "flash 0x%X below the second image holds 0x%02X, not 0x%02X" % (
                    a, flash[a], want)
    return None


def run_schedule(args, images, seed, folder, misbehaving=None):
    """Runs one schedule; every program it started has ended when it returns."""
    started = []
    try:
        if misbehaving:
            return run_misbehaving(args, images, seed, folder, misbehaving, started)
        return run_schedule_with(args, images, seed, folder, started)
    finally:
        for program in started:
            if isinstance(program, Emulator):
                program.stop(signal.SIGKILL)
            elif program.poll() is None:
                program.kill()
                program.wait()


def run_misbehaving(args, images, seed, folder, mode, started):
    """One update against a device that misbehaves after the handshake: an
    honest failure within the hang limit is the only right end."""
    schedule = Schedule(seed, images, args.verify_flags)
    schedule.faults = ["device:" + mode]
    schedule.event = "none"
    work = os.path.join(folder, "m%d" % seed)
    os.makedirs(work, exist_ok=True)
    link = os.path.join(work, "dev")
    flash = os.path.join(work, "flash.bin")
    log = os.path.join(work, "device.log")
    device = Emulator(None, link, flash, seed, [], log, (args.testdevice, mode))
    started.append(device)
    if not device.ready:
        device.stop()
        return schedule, "crash", "the test device did not start: " + open(log).read()[-500:]
    status, output, hung, _ = run_tool(args.vtlflash, schedule, link,
                                       os.path.join(work, "run1.out"),
                                       max(args.hang_seconds, MISBEHAVING_HANG_SECONDS), None,
                                       started)
    died = device.died()
    device.stop()
    verdict, why = run_failure(hung, "still running against a %s device" % mode, output,
                               died, "the test device ended during the run", status)
    if verdict is None:
        verdict, why = (("false OK", "an update through a %s device" % mode)
                        if ":Update OK!" in output else ("honest failure", ""))
    if verdict == "honest failure" and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return schedule, verdict, why


def run_schedule_with(args, images, seed, folder, started):
    schedule = Schedule(seed, images, args.verify_flags)
    work = os.path.join(folder, "s%d" % seed)
    os.makedirs(work, exist_ok=True)
    link = os.path.join(work, "dev")
    flash = os.path.join(work, "flash.bin")
    log = os.path.join(work, "devsim.log")
    with open(flash, "wb") as f:
        f.write(schedule.old_flash)

    emulator = Emulator(args.devsim, link, flash, seed, schedule.faults, log)
    started.append(emulator)
    if not emulator.ready:
        emulator.stop()
        return schedule, "crash", "the emulator did not start: " + open(log).read()[-500:]

    restarted = []

    def event(process):
        if schedule.event == "none":
            return False
        time.sleep(schedule.event_delay)
        if process.poll() is not None:
            return False
        if schedule.event == "stall":
            emulator.process.send_signal(signal.SIGSTOP)
            time.sleep(schedule.event_length)
            emulator.process.send_signal(signal.SIGCONT)
            return False
        if schedule.event == "kill":
            process.send_signal(signal.SIGKILL)
            return True
        # restart: the emulator dies as on a power loss and comes back on the
        # same link and flash file.
        emulator.process.send_signal(signal.SIGKILL)
        emulator.process.wait()
        # The dead emulator's terminal number is free for another schedule's
        # emulator: a stale link would lead this schedule's tool to that
        # other device (the restart replaces the link anyway).
        try:
            os.unlink(link)
        except FileNotFoundError:
            pass
        time.sleep(min(schedule.event_length, 1.0))
        restarted.append(Emulator(args.devsim, link, flash, seed + 1, [], log))
        started.append(restarted[-1])
        return False

    outputs = []
    status, output, hung, stopped = run_tool(args.vtlflash, schedule,
                                             link, os.path.join(work, "run1.out"),
                                             args.hang_seconds, event, started)
    outputs.append(output)
    current = restarted[-1] if restarted else emulator
    interrupted = stopped or bool(restarted)
    if not hung and (stopped or restarted):
        # Start again as a user would after a cut-short run.
        if restarted and not current.ready:
            current.stop()
            return schedule, "crash", "the restarted emulator did not start"
        status, output, hung, stopped = run_tool(args.vtlflash, schedule, link,
                                                 os.path.join(work, "run2.out"),
                                                 args.hang_seconds, None, started)
        outputs.append(output)

    emulator_died = current.died()
    emulator_status = current.stop()
    emulator.stop(signal.SIGKILL)
    emulator_log = open(log, errors="replace").read()
    everything = "\n".join(outputs) + emulator_log

    verdict, why = run_failure(
        hung, "still running after %d s" % args.hang_seconds, everything, emulator_died,
        "the emulator ended during the run (%s); the end of its log:\n%s" % (
            exit_text(emulator_status), emulator_log[-1500:]), status)
    if verdict is None and ":Update OK!" in output:
        fault = judge_flash(schedule, flash, exact_gap=not interrupted)
        verdict, why = ("false OK", fault) if fault else ("good update", "")
    elif verdict is None:
        verdict, why = "honest failure", ""
    if verdict in ("good update", "honest failure") and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return schedule, verdict, why


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default="build/bin", help="folder of the built programs")
    parser.add_argument("--schedules", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1, help="seed of the first schedule")
    parser.add_argument("--only", type=int, help="run this one schedule and tell all about it")
    parser.add_argument("--jobs", type=int, default=8, help="schedules run at once")
    parser.add_argument("--hang-seconds", type=int, default=150)
    parser.add_argument("--verify-flags", default="1,3",
                        help="-k values the schedules choose from (comma-separated)")
    parser.add_argument("--keep", action="store_true", help="keep the files of every schedule")
    parser.add_argument("--misbehaving", type=int, default=0,
                        help="schedules against devices that drip or flood (vtl-test-device)")
    parser.add_argument("--work", help="folder for the files (default: a temporary one)")
    args = parser.parse_args()
    args.verify_flags = [int(v) for v in args.verify_flags.split(",")]
    args.devsim = os.path.join(args.bin, "vtl-devsim")
    args.vtlflash = os.path.join(args.bin, "vtlflash")
    args.testdevice = os.path.join(args.bin, "vtl-test-device")
    mkimage = os.path.join(args.bin, "vtl-mkimage")
    needed = [args.devsim, args.vtlflash, mkimage]
    if args.misbehaving > 0:
        needed.append(args.testdevice)
    for program in needed:
        if not os.access(program, os.X_OK):
            print("campaign: %s is missing: build first" % program, file=sys.stderr)
            return 2

    folder = args.work or tempfile.mkdtemp(prefix="vtl-campaign-")
    os.makedirs(folder, exist_ok=True)
    try:
        images = make_images(mkimage, folder)
    except (RuntimeError, AssertionError) as e:
        print("campaign: cannot make the images: %s" % e, file=sys.stderr)
        return 2

    seeds = [args.only] if args.only is not None else list(
        range(args.seed, args.seed + args.schedules))
    if args.only is not None:
        args.keep = True
    counts = {k: 0 for k in ("good update", "honest failure", "false OK", "hang", "crash")}
    bad = []
    started = time.monotonic()
    # Misbehaving schedules take the seeds after the others, modes in turn.
    misbehaving = [] if args.only is not None else [
        (seeds[-1] + 1 + i, MISBEHAVING_MODES[i % len(MISBEHAVING_MODES)])
        for i in range(args.misbehaving)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        # The long ones first, so that they do not end the run alone.
        futures = [pool.submit(run_schedule, args, images, s, folder, m) for s, m in misbehaving]
        futures += [pool.submit(run_schedule, args, images, s, folder) for s in seeds]
        for future in concurrent.futures.as_completed(futures):
            try:
                schedule, verdict, why = future.result()
            except Exception as e:  # the harness itself: say so, count it as a crash
                print("campaign: harness error: %r" % e, file=sys.stderr)
                counts["crash"] += 1
                continue
            counts[verdict] += 1
            if verdict not in ("good update", "honest failure") or args.only is not None:
                bad.append("%s -> %s%s" % (schedule.describe(), verdict, ": " + why if why else ""))
    elapsed = time.monotonic() - started

    for line in sorted(bad):
        print("campaign: " + line)
    if args.only is not None:
        print("campaign: files in " + os.path.join(folder, "s%d" % args.only))
    elif not args.keep and not args.work:
        shutil.rmtree(folder, ignore_errors=True)
    failed = counts["false OK"] + counts["hang"] + counts["crash"]
    total = len(seeds) + len(misbehaving)
    print("campaign: %d schedules (seeds %d..%d, %d of them misbehaving devices) in %.0f s: "
          "%d good updates, %d honest failures, "
          "%d false \":Update OK!\", %d hangs, %d crashes" % (
              total, seeds[0], seeds[-1] + len(misbehaving), len(misbehaving), elapsed,
              counts["good update"],
              counts["honest failure"], counts["false OK"], counts["hang"], counts["crash"]))
    print("campaign: %d passed, %d failed" % (total - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
