#!/usr/bin/env python3
"""The speed table: every case of the project's speed goals, measured on one
or two trees side by side, printed as one Markdown table (line rate, the
multiple or figure, and where the time went).

Cases (each with vtl-devsim; "timing" = --line-timing --flash-timing: 150 ms
per 64 KiB erase, 0.7 ms per 256-byte page programmed):

  blank-921600    1 MiB image (300,000 bytes of the corpus's code, 0xFF after)
  blank-3000000   onto a blank device, vtlflash -u -k 1, timing; the time is
                  from the first ":Erase" line to ":Update OK!"
  same-again      vtl-station --skip-unchanged, that image onto a device that
                  holds it; the time is the unit attempt's (its record)
  one-4k          the same with one 4 KiB stretch of the image changed
  random-fast     256 KiB of random data, -k 0, line timing, 6 and 12 Mbaud
  remote-150      308 KB of random data, -k 1, 921,600 baud, timing, through
  remote-300      a proxy that adds 150 / 300 ms of round trip in front of
                  ser2net (rfc2217://)
  fixed-301       at 301 ms round trip: VTL_InitHandle, the change to
                  1.5 Mbaud and a 64 KiB read of the boot area, each timed
                  through the library (ctypes), in round trips
  station-32      one vtl-station run of 32 units, 256 KB random image, -k 0,
                  line timing: the line time of one unit over the whole run's
                  wall time (start to exit)
  station-128     128 units, 512 KiB random image, -k 1: the station's CPU
                  time as a share of one core over the run, user and system

Rate = (image bytes x 10 / baud) / time: 1.0 is the line rate. Nothing is
checked but that each run succeeded; this is a benchmark, not a test.

Usage: bench/speed_table.py [--build build] [--before DIR] [--corpus DIR]
                            [--only NAME,...] [--runs N]
"""
import argparse
import ctypes
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

FLASH_SIZE = 4 << 20
PADDED_SIZE = 1 << 20
TIMING = ["--line-timing", "--flash-timing"]
PAGE_S = 0.0007


class Emulator:
    def __init__(self, bindir, workdir, name, options, fill, extra=()):
        self.link = os.path.join(workdir, name + ".link")
        self.flash = os.path.join(workdir, name + ".flash")
        with open(self.flash, "wb") as f:
            f.write(fill)
        args = [os.path.join(bindir, "vtl-devsim"), "--link", self.link, "--flash", self.flash,
                "--size", str(FLASH_SIZE)] + options + list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        for line in self.process.stdout:
            if "listening on" in line:
                break
        threading.Thread(target=self.process.stdout.read, daemon=True).start()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def build_image(bindir, workdir, name, payload):
    path = os.path.join(workdir, name + ".payload")
    with open(path, "wb") as f:
        f.write(payload)
    image = os.path.join(workdir, name + ".img")
    subprocess.run([os.path.join(bindir, "vtl-mkimage"), "build", "-o", image, "--section",
                    "boot=%s,sram=0x08000000" % path], check=True, stdout=subprocess.DEVNULL)
    with open(image, "rb") as f:
        return image, f.read()


def vtlflash_update(bindir, port, baud, verify, image, extra_env=None):
    """Seconds from the first ':Erase' to ':Update OK!', or None."""
    env = dict(os.environ, VTL_PORT_1=port, **(extra_env or {}))
    p = subprocess.Popen([os.path.join(bindir, "vtlflash"), "-u", "-c", "1", "-b", str(baud),
                          "-k", str(verify), "-i", image], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    start = end = None
    for raw in p.stdout:
        now = time.monotonic()
        line = raw.decode(errors="replace")
        if start is None and ":Erase" in line:
            start = now
        if ":Update OK!" in line:
            end = now
    p.wait()
    return None if start is None or end is None else end - start


def station_unit(bindir, workdir, port, baud, image, skip):
    record = os.path.join(workdir, "unit.jsonl")
    if os.path.exists(record):
        os.remove(record)
    args = [os.path.join(bindir, "vtl-station"), "--image", image, "-k", "1", "-b", str(baud),
            "--plain", "--retries", "0", "--record", record, "--port", port]
    if skip:
        args.append("--skip-unchanged")
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(record) as f:
        return json.loads(f.readline())


def corpus_code(corpus):
    code = b""
    for entry in sorted(os.listdir(corpus)):
        with open(os.path.join(corpus, entry), "rb") as f:
            code += f.read()
    return code[:300000]


def deflate_bound(data):
    """Bytes of deflate the code costs packed the way the host packs it: raw
    streams of at most 4 KiB of output with a 4 KiB window (an estimate)."""
    total = 0
    for at in range(0, len(data), 8192):
        piece = data[at:at + 8192]
        if piece.count(0xFF) == len(piece):
            continue
        c = zlib.compressobj(9, zlib.DEFLATED, -12)
        total += len(c.compress(piece) + c.flush()) + 18
    return total


# ---- a proxy that delays each direction by half the round trip ----------

class DelayProxy:
    def __init__(self, target_port, round_trip_s):
        self.delay = round_trip_s / 2
        self.target = target_port
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                a, _ = self.server.accept()
            except OSError:
                return
            b = socket.create_connection(("127.0.0.1", self.target))
            for s in (a, b):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for src, dst in ((a, b), (b, a)):
                queue = []
                cond = threading.Condition()
                threading.Thread(target=self._read, args=(src, dst, queue, cond),
                                 daemon=True).start()
                threading.Thread(target=self._send, args=(dst, queue, cond), daemon=True).start()

    def _read(self, src, dst, queue, cond):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            with cond:
                queue.append((time.monotonic() + self.delay, data))
                cond.notify()
            if not data:
                return

    def _send(self, dst, queue, cond):
        while True:
            with cond:
                while not queue:
                    cond.wait()
                due, data = queue.pop(0)
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                dst.sendall(data)
            except OSError:
                return

    def close(self):
        self.closed = True
        self.server.close()


class Ser2net:
    def __init__(self, workdir, links, baud):
        program = shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin:/sbin")
        if not program:
            raise RuntimeError("ser2net is not installed")
        config = os.path.join(workdir, "ser2net.yaml")
        self.ports = []
        with open(config, "w") as f:
            for i, link in enumerate(links):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", 0))
                    port = s.getsockname()[1]
                self.ports.append(port)
                f.write("connection: &line%d\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                        "  connector: serialdev,%s,%dn81,local\n"
                        % (i, port, os.path.realpath(link), baud))
        self.process = subprocess.Popen([program, "-n", "-d", "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        for port in self.ports:
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise RuntimeError("ser2net did not start")
                    time.sleep(0.05)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


# ---- the cases ----------------------------------------------------------
# Each returns (figure text, where the time went).

def case_blank(ctx, bindir, baud):
    image, data = ctx["code_image"](bindir)
    times = []
    for _ in range(ctx["runs"]):
        emu = Emulator(bindir, ctx["workdir"], "blank", TIMING, b"\xff" * FLASH_SIZE)
        try:
            t = vtlflash_update(bindir, emu.link, baud, 1, image)
        finally:
            emu.stop()
        if t is None:
            return "failed", ""
        times.append(t)
    t = statistics.median(times)
    line = len(data) * 10 / baud
    code = ctx["code"]
    packed = deflate_bound(code)
    pages = sum(1 for at in range(0, len(code), 256) if code[at:at + 256].count(0xFF) != 256)
    return ("%.2fx (%.2f s)" % (line / t, t),
            "line %.2f s for ~%d KB of deflate (bound %.2fx); %d pages x 0.7 ms = %.2f s"
            % (packed * 10 / baud, packed // 1000, line / (packed * 10 / baud), pages,
               pages * PAGE_S))


def case_station(ctx, bindir, changed):
    image, data = ctx["code_image"](bindir)
    held = data + b"\xff" * (FLASH_SIZE - len(data))
    if changed:
        payload = bytearray(ctx["payload"])
        for i in range(4096, 8192):  # the second 4 KiB sector of the first block
            payload[i - 64] ^= 0x5A
        image, _ = build_image(bindir, ctx["workdir"], "changed", bytes(payload))
    times, rec = [], None
    for _ in range(ctx["runs"]):
        emu = Emulator(bindir, ctx["workdir"], "unit", TIMING, held)
        try:
            rec = station_unit(bindir, ctx["workdir"], emu.link, 921600, image, True)
        finally:
            emu.stop()
        if rec.get("result") != "ok":
            return "failed", ""
        times.append(rec["seconds"])
    t = statistics.median(times)
    line = len(data) * 10 / 921600
    return ("%.1fx (%.2f s)" % (line / t, t),
            "unit attempt %.2f s; %s of %s blocks left as they were"
            % (t, rec.get("skipped_blocks", "-"), rec.get("total_blocks", "-")))


def case_random_fast(ctx, bindir):
    rng = random.Random(3)
    noise = bytes(rng.getrandbits(8) for _ in range(256 * 1024))
    image, data = build_image(bindir, ctx["workdir"], "noise", noise)
    out = []
    for baud in (6000000, 12000000):
        times = []
        for _ in range(ctx["runs"]):
            emu = Emulator(bindir, ctx["workdir"], "fast", ["--line-timing"], b"\xff" * FLASH_SIZE)
            try:
                t = vtlflash_update(bindir, emu.link, baud, 0, image)
            finally:
                emu.stop()
            if t is None:
                return "failed", ""
            times.append(t)
        out.append("%.2f" % (len(data) * 10 / baud / statistics.median(times)))
    return " / ".join(out), "line time of 256 KiB: 0.44 s / 0.22 s"


def remote_setup(ctx, bindir, round_trip, fill):
    emu = Emulator(bindir, ctx["workdir"], "remote", TIMING, fill)
    try:
        net = Ser2net(ctx["workdir"], [emu.link], 921600)
    except Exception:
        emu.stop()
        raise
    proxy = DelayProxy(net.ports[0], round_trip)
    return emu, net, proxy


def case_remote(ctx, bindir, round_trip):
    rng = random.Random(4)
    noise = bytes(rng.getrandbits(8) for _ in range(308000 - 64))
    image, data = build_image(bindir, ctx["workdir"], "remote", noise)
    other = bytes(rng.getrandbits(8) for _ in range(FLASH_SIZE))
    times = []
    for _ in range(ctx["runs"]):
        emu, net, proxy = remote_setup(ctx, bindir, round_trip, other)
        try:
            t = vtlflash_update(bindir, "rfc2217://127.0.0.1:%d" % proxy.port, 921600, 1, image)
        finally:
            proxy.close()
            net.stop()
            emu.stop()
        if t is None:
            return "failed", ""
        times.append(t)
    t = statistics.median(times)
    line = len(data) * 10 / 921600
    blocks = (len(data) + 65535) // 65536
    return ("%.2f (%.2f s)" % (line / t, t),
            "line %.2f s + %d erases x 0.15 s = %.2f s of line and flash work"
            % (line, blocks, line + blocks * 0.15))


def case_fixed(ctx, bindir):
    lib = ctypes.CDLL(os.path.join(os.path.dirname(bindir), "lib", "libvtl.so"))
    lib.VTL_ReadFlashByHandle.argtypes = [ctypes.c_int, ctypes.c_uint32, ctypes.c_char_p,
                                          ctypes.c_uint32]
    _, data = ctx["code_image"](bindir)
    fill = data + b"\xff" * (FLASH_SIZE - len(data))
    results = {"connect": [], "baud": [], "boot": []}
    round_trip = 0.301
    for _ in range(ctx["runs"]):
        emu, net, proxy = remote_setup(ctx, bindir, round_trip, fill)
        os.environ["VTL_PORT_7"] = "rfc2217://127.0.0.1:%d" % proxy.port
        try:
            t0 = time.monotonic()
            h = lib.VTL_InitHandle(7, 921600)
            t1 = time.monotonic()
            if h < 0:
                return "failed", ""
            changed = lib.VTL_UartSynchronByHandle(h, 1500000) == 0
            t2 = time.monotonic()
            results.setdefault("failed", 0)
            results["failed"] += 0 if changed else 1
            buf = ctypes.create_string_buffer(65536)
            if lib.VTL_ReadFlashByHandle(h, 0, buf, 65536) != 0:
                return "failed", ""
            t3 = time.monotonic()
            lib.VTL_DeinitByHandle(h)
        finally:
            proxy.close()
            net.stop()
            emu.stop()
        results["connect"].append(t1 - t0)
        results["baud"].append(t2 - t1)
        results["boot"].append(t3 - t2)
    failed = results.pop("failed", 0)
    m = {k: statistics.median(v) for k, v in results.items()}
    boot_line = 65536 * 10 / 1500000
    return ("connect %.2f s, baud change %.2f s%s, boot area read %.2f s"
            % (m["connect"], m["baud"],
               " (failed: no answer at the new speed)" if failed else "", m["boot"]),
            "= %.1f, %.1f and %.1f round trips (the read's line time: %.2f s at 1.5 Mbaud if "
            "sent plain, less compressed)" % (m["connect"] / round_trip, m["baud"] / round_trip,
                                             m["boot"] / round_trip, boot_line))


def start_devices(bindir, workdir, count):
    devices = []
    for i in range(count):
        link = os.path.join(workdir, "u%d" % i)
        p = subprocess.Popen([os.path.join(bindir, "vtl-devsim"), "--link", link, "--flash",
                              os.path.join(workdir, "u%d.flash" % i), "--line-timing",
                              "--uid", "%08x" % i], stdout=subprocess.DEVNULL,
                             stderr=subprocess.STDOUT)
        devices.append((p, link))
    deadline = time.time() + 60
    for _, link in devices:
        while not os.path.exists(link):
            if time.time() > deadline:
                raise RuntimeError("a device did not start")
            time.sleep(0.02)
    return devices


def stop_devices(devices):
    for p, _ in devices:
        p.send_signal(signal.SIGTERM)
    for p, _ in devices:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


def station_many(ctx, bindir, units, kib, verify):
    payload = os.urandom(kib * 1000 - 64) if kib == 256 else os.urandom(kib * 1024 - 256)
    image, data = build_image(bindir, ctx["workdir"], "many", payload)
    devices = start_devices(bindir, ctx["workdir"], units)
    try:
        record = os.path.join(ctx["workdir"], "many.jsonl")
        if os.path.exists(record):
            os.remove(record)
        args = [os.path.join(bindir, "vtl-station"), "--image", image, "-k", str(verify), "-b",
                "921600", "--plain", "--record", record, "--retries", "0"]
        for _, link in devices:
            args += ["--port", link]
        start = time.monotonic()
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
        recs = [json.loads(line) for line in open(record)]
    finally:
        stop_devices(devices)
    good = [r for r in recs if r.get("result") == "ok"]
    line = len(data) * 10 / 921600
    return len(good) == units, wall, usage, line, good


def case_station32(ctx, bindir):
    ok, wall, _, line, good = station_many(ctx, bindir, 32, 256, 0)
    if not ok:
        return "failed", ""
    unit = statistics.median(r["seconds"] for r in good)
    return ("%.2f of the line per unit (run %.2f s)" % (line / wall, wall),
            "line %.2f s; one unit's record %.2f s (%.2f of the line); %.2f s outside the units"
            % (line, unit, line / unit, wall - max(r["seconds"] for r in good)))


def case_station128(ctx, bindir):
    ok, wall, usage, line, good = station_many(ctx, bindir, 128, 512, 1)
    if not ok:
        return "failed", ""
    cpu = usage.ru_utime + usage.ru_stime
    median = statistics.median(line / r["seconds"] for r in good)
    return ("%.1f %% of a core (user %.1f %%, system %.1f %%)"
            % (100 * cpu / wall, 100 * usage.ru_utime / wall, 100 * usage.ru_stime / wall),
            "%.2f of the line per unit (median); run %.1f s, CPU %.2f s"
            % (median, wall, cpu))


CASES = [
    ("blank-921600", "blank unit, -k 1, 921,600 baud", "4.6x",
     lambda c, b: case_blank(c, b, 921600)),
    ("blank-3000000", "blank unit, -k 1, 3,000,000 baud", "3.0x",
     lambda c, b: case_blank(c, b, 3000000)),
    ("same-again", "station --skip-unchanged, same image again", "25x",
     lambda c, b: case_station(c, b, False)),
    ("one-4k", "station --skip-unchanged, one 4 KiB stretch changed", "15x",
     lambda c, b: case_station(c, b, True)),
    ("random-fast", "random data -k 0 at 6 / 12 Mbaud", ">= 0.9", case_random_fast),
    ("remote-150", "308 KB random, -k 1, 921,600, rfc2217 + 150 ms round trip", "0.65",
     lambda c, b: case_remote(c, b, 0.150)),
    ("remote-300", "same with 300 ms round trip", "0.50", lambda c, b: case_remote(c, b, 0.300)),
    ("fixed-301", "fixed costs at 301 ms round trip", "one round trip each", case_fixed),
    ("station-32", "station, 32 units, 256 KB, -k 0, whole run", "0.95", case_station32),
    ("station-128", "station, 128 units at once, CPU", "10 %", case_station128),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--before", default="", help="a second tree's build dir, run beside")
    parser.add_argument("--corpus", default="build/bench-corpus")
    parser.add_argument("--only", default="")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    if not os.path.isdir(args.corpus):
        sys.exit("no corpus at %s: run bench/setup-corpus.sh first" % args.corpus)
    workdir = tempfile.mkdtemp(prefix="vtl-speed-table-")
    code = corpus_code(args.corpus)
    payload = code + b"\xff" * (PADDED_SIZE - 64 - len(code))
    images = {}

    def code_image(bindir):
        if bindir not in images:
            images[bindir] = build_image(bindir, workdir, "code", payload)
        return images[bindir]

    ctx = {"workdir": workdir, "runs": args.runs, "code": code, "payload": payload,
           "code_image": code_image}
    trees = [("after", os.path.join(args.build, "bin"))]
    if args.before:
        trees.insert(0, ("before", os.path.join(args.before, "bin")))
    wanted = [w for w in args.only.split(",") if w]
    header = "| case | goal | " + " | ".join(n for n, _ in trees) + " | where the time went |"
    print(header)
    print("|---|---|" + "---|" * len(trees) + "---|")
    sys.stdout.flush()
    try:
        for key, title, goal, run in CASES:
            if wanted and key not in wanted:
                continue
            figures, where = [], ""
            for _, bindir in trees:
                try:
                    figure, where_here = run(ctx, bindir)
                except Exception as e:  # a case that cannot run here says why
                    figure, where_here = "not run (%s)" % e, ""
                figures.append(figure)
                where = where_here or where
            print("| %s | %s | %s | %s |" % (title, goal, " | ".join(figures), where))
            sys.stdout.flush()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
