#!/usr/bin/env python3
"""One vtl-station run over many emulated devices, measured.

Starts N emulated devices (vtl-devsim --line-timing, so each line moves no
faster than its baud rate allows) and flashes them all in one vtl-station
run (-k 1, read back and compared). Then, when ser2net is installed, the
same over M devices reached through one ser2net as rfc2217:// URLs.

Prints per case: units good, wall time, the per-unit rate as a fraction of
the line (image bytes x 10 / baud over each unit's attempt time from its
record, connection and reboot included: 1.0 is the line rate), its minimum
and median, the station's CPU time (user + system) as a share of one core
over the run (user and system apart), and its peak RSS; then the CPU time
of the emulators (and of ser2net). Checks nothing but that every unit was
good. --wrap runs the station under a profiler (its CPU and RSS then count
too).

With --compare-vtlflash the local devices are flashed again by vtlflash
processes (two devices each, all at once), for their CPU time beside the
station's.

Usage: bench/station_bench.py [--build build] [--units 128] [--net 32]
                              [--image-kib 512] [--baud 921600]
                              [--compare-vtlflash] [--wrap COMMAND]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def start_devices(devsim, workdir, count, prefix):
    devices = []
    for i in range(count):
        link = os.path.join(workdir, "%s%d" % (prefix, i))
        flash = os.path.join(workdir, "%s%d.flash" % (prefix, i))
        log = open(os.path.join(workdir, "%s%d.log" % (prefix, i)), "w")
        p = subprocess.Popen([devsim, "--link", link, "--flash", flash, "--line-timing",
                              "--uid", "%02x%06x" % (len(prefix), i)],
                             stdout=log, stderr=subprocess.STDOUT)
        devices.append((p, link, log))
    deadline = time.time() + 60
    for _, link, _ in devices:
        while not os.path.exists(link):
            if time.time() > deadline:
                raise SystemExit("station_bench: a device did not start")
            time.sleep(0.02)
    return devices


def stop(processes):
    """Ends the processes; returns their CPU time (user + system) in all."""
    processes = [p for p in processes if p.returncode is None]
    for p in processes:
        p.send_signal(signal.SIGTERM)
    cpu = 0.0
    for p in processes:
        deadline = time.time() + 10
        while True:
            pid, _, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                cpu += usage.ru_utime + usage.ru_stime
                p.returncode = 0
                break
            if time.time() > deadline:
                p.kill()
                _, _, usage = os.wait4(p.pid, 0)
                cpu += usage.ru_utime + usage.ru_stime
                p.returncode = -9
                break
            time.sleep(0.01)
    return cpu


def print_emulators(processes, wall):
    cpu = stop(processes)
    print("  the %d emulators: CPU %.2f s in all, %.1f %% of a core over the station's run"
          % (len(processes), cpu, 100 * cpu / wall if wall else 0))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_station(station, workdir, name, image, ports, baud, image_bytes, wrapper=()):
    records = os.path.join(workdir, name + ".jsonl")
    args = list(wrapper) + [station, "--image", image, "-k", "1", "-b", str(baud), "--plain",
            "--record", records, "--retries", "0"]
    for port in ports:
        args += ["--port", port]
    err = open(os.path.join(workdir, name + ".err"), "w")
    start = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    recs = [json.loads(line) for line in open(records)]
    good = [r for r in recs if r["result"] == "ok"]
    line_seconds = image_bytes * 10 / baud
    fractions = sorted(line_seconds / r["seconds"] for r in good)
    cpu = usage.ru_utime + usage.ru_stime
    print("%-36s %4d/%-4d good  wall %6.1f s  per unit: min %.2f median %.2f of the line"
          "  station CPU %.2f s = %.1f %% of a core (user %.2f s, system %.2f s)"
          "  peak RSS %.1f MB"
          % (name, len(good), len(ports), wall, fractions[0] if fractions else 0,
             statistics.median(fractions) if fractions else 0, cpu, 100 * cpu / wall,
             usage.ru_utime, usage.ru_stime, usage.ru_maxrss / 1024))
    if len(good) != len(ports) or p.returncode != 0:
        print("  not every unit was good (exit %d); see %s" % (p.returncode, err.name))
        return False, wall
    return True, wall


def run_vtlflash(vtlflash, workdir, name, image, ports, baud, image_bytes):
    """The same devices through vtlflash processes, two devices each (-c/-C),
    all at once: their CPU time and the largest peak RSS, for comparison."""
    start = time.monotonic()
    procs = []
    for i in range(0, len(ports), 2):
        env = dict(os.environ, VTL_PORT_1=ports[i], VTLFLASH_PROGRESS="0")
        args = [vtlflash, "-u", "-c", "1", "-k", "1", "-b", str(baud), "-i", image]
        if i + 1 < len(ports):
            env["VTL_PORT_2"] = ports[i + 1]
            args += ["-C", "2"]
        procs.append(subprocess.Popen(args, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True))
    cpu, rss, good = 0.0, 0, 0
    for p in procs:
        out = p.stdout.read()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        good += out.count(":Update OK!")
        cpu += usage.ru_utime + usage.ru_stime
        rss = max(rss, usage.ru_maxrss)
    wall = time.monotonic() - start
    print("%-36s %4d/%-4d good  wall %6.1f s  %d vtlflash processes: CPU %.2f s in all = %.1f %% "
          "of a core  peak RSS %.1f MB each"
          % (name, good, len(ports), wall, len(procs), cpu, 100 * cpu / wall, rss / 1024))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--units", type=int, default=128)
    parser.add_argument("--net", type=int, default=32)
    parser.add_argument("--image-kib", type=int, default=512)
    parser.add_argument("--baud", type=int, default=921600)
    parser.add_argument("--compare-vtlflash", action="store_true",
                        help="also flash the local devices with vtlflash processes")
    parser.add_argument("--wrap", default="",
                        help="a command the station runs under, for profiling (e.g. "
                        "\"perf record -g -o station.perf\"); its CPU and RSS then count too")
    a = parser.parse_args()
    bindir = os.path.join(a.build, "bin")
    devsim = os.path.join(bindir, "vtl-devsim")
    station = os.path.join(bindir, "vtl-station")
    mkimage = os.path.join(bindir, "vtl-mkimage")

    workdir = tempfile.mkdtemp(prefix="vtl-station-bench-")
    ok = True
    try:
        payload = os.path.join(workdir, "payload.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(a.image_kib * 1024 - 256))
        image = os.path.join(workdir, "fw.img")
        subprocess.run([mkimage, "build", "-o", image, "--section",
                        "boot=%s,sram=0x08000000" % payload], check=True,
                       stdout=subprocess.DEVNULL)
        image_bytes = os.path.getsize(image)
        print("image %d bytes of random data, %d baud, line time %.2f s per unit"
              % (image_bytes, a.baud, image_bytes * 10 / a.baud))

        devices = start_devices(devsim, workdir, a.units, "local") if a.units > 0 else []
        try:
            if devices:
                good, wall = run_station(station, workdir, "%d local devices" % a.units, image,
                                         [link for _, link, _ in devices], a.baud, image_bytes,
                                         a.wrap.split())
                ok &= good
                if not a.compare_vtlflash:
                    print_emulators([p for p, _, _ in devices], wall)
                else:
                    run_vtlflash(os.path.join(bindir, "vtlflash"), workdir,
                                 "%d local devices, vtlflash" % a.units, image,
                                 [link for _, link, _ in devices], a.baud, image_bytes)
        finally:
            stop([p for p, _, _ in devices])

        ser2net = shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin:/sbin")
        if a.net > 0 and ser2net:
            devices = start_devices(devsim, workdir, a.net, "net")
            config = os.path.join(workdir, "ser2net.yaml")
            ports = []
            with open(config, "w") as f:
                for i, (_, link, _) in enumerate(devices):
                    port = free_port()
                    ports.append(port)
                    f.write("connection: &line%d\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                            "  connector: serialdev,%s,%dn81,local\n"
                            % (i, port, os.path.realpath(link), a.baud))
            server = subprocess.Popen([ser2net, "-n", "-d", "-c", config],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            try:
                deadline = time.time() + 30
                for port in ports:
                    while True:
                        try:
                            socket.create_connection(("127.0.0.1", port), timeout=1).close()
                            break
                        except OSError:
                            if time.time() > deadline:
                                raise SystemExit("station_bench: ser2net did not start")
                            time.sleep(0.05)
                good, wall = run_station(station, workdir,
                                         "%d devices via ser2net rfc2217" % a.net, image,
                                         ["rfc2217://127.0.0.1:%d" % p for p in ports], a.baud,
                                         image_bytes, a.wrap.split())
                ok &= good
                cpu = stop([server])
                print("  ser2net: CPU %.2f s, %.1f %% of a core over the station's run"
                      % (cpu, 100 * cpu / wall if wall else 0))
                print_emulators([p for p, _, _ in devices], wall)
            finally:
                stop([server])
                stop([p for p, _, _ in devices])
        elif a.net > 0:
            print("ser2net is not installed: the rfc2217 case is left out")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
