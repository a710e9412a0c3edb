// The line database under load, on one machine: how long it makes each unit
// wait, how many numbers a second the stations draw together, and that no
// number is given twice and every gap is on record.
//
//   vtl_linedb_bench [--simulated N] [--units N] [--stations N --bay-units N]
//
//  - simulated stations (default 64 on PostgreSQL, 4 on one SQLite file),
//    each its own connection in a thread of its own, each unit an attempt
//    written when it starts, a number drawn and the attempt completed with
//    it: the three calls a station makes per unit, timed together;
//  - real stations (default 8, each flashing 32 emulated units at once) on
//    one PostgreSQL, and 4 on one SQLite file: each station says what the
//    database took per attempt (median and 99th percentile).
// PostgreSQL is a fresh cluster (tests/support/postgres_server.h) with
// fsync on, as in production. Prints figures; it is not a test.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "line_store.h"
#include "postgres_server.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace linedb;

// Result of one load run. The simulated run fills the two timing fields itself, while judge fills
// the counts afterwards from what the database holds.
struct Figures {
    std::vector<double> perUnit;  // seconds
    double wallSeconds = 0;
    // Distinct numbers drawn, less those whose row is void.
    size_t numbers = 0;
    // Extra rows for a number already seen, plus extra numbers for a unit that already has one.
    size_t duplicates = 0;
    size_t gaps = 0, gapsOnRecord = 0;
};

// Takes a copy because it sorts. The index is size times p, rounded down and capped at the last
// element: 400 values at 0.99 give index 396, so three values lie above it; at 0.5 an even count
// gives the upper middle value. No values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// UTC time to the whole second; the milliseconds are a literal .000, so attempts started within
// one second carry the same text.
std::string now() {
    char text[64];
    const auto t = std::chrono::system_clock::now();
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return text;
}

// Numbers given twice and gaps between the first and the last, with the
// gaps that a void row or an interrupted attempt explains.
void judge(LineStore &store, Figures &f) {
    std::map<uint64_t, int> seen;
    std::set<uint64_t> voids;
    std::map<std::string, int> units;
    // Reads the whole default space, so each run needs a database of its own: rows from an earlier
    // run would be counted too.
    for (const SerialRow &r : store.serials("default")) {
        ++seen[r.serial];
        // A void row stays in seen as well, so it fills its place in the range and is not a gap;
        // it is only subtracted from the count of numbers below.
        if (r.state == "void") voids.insert(r.serial);
        // Rows without a unit are left out, or they would look like one unit holding many numbers.
        if (!r.unitId.empty()) ++units[r.unitId];
    }
    // A number on three rows adds 2, a number on one row adds 0.
    for (const auto &[serial, count] : seen) f.duplicates += size_t(count - 1);
    for (const auto &[unit, count] : units) f.duplicates += size_t(count - 1);
    // An attempt that was interrupted before it got a number may account for a number missing from
    // the sequence.
    size_t interruptedWithoutNumber = 0;
    for (const Attempt &a : store.attempts({}))
        interruptedWithoutNumber += a.status == "interrupted" && !a.serial;
    // Without rows there is no first or last number to look up; the gap and number counts stay 0.
    if (seen.empty()) return;
    // The map is ordered by number, so its ends are the lowest and highest. With 1, 2, 4 and 5
    // drawn, the range holds 5 places, 4 are seen, and one gap remains.
    const uint64_t first = seen.begin()->first, last = seen.rbegin()->first;
    f.gaps = size_t(last - first + 1) - seen.size();
    // Capped at the gaps found, since there can be more interrupted attempts than missing numbers.
    f.gapsOnRecord = std::min(f.gaps, interruptedWithoutNumber);
    f.numbers = seen.size() - voids.size();
}

// N simulated stations, each drawing numbers for `units` units.
Figures simulated(const std::string &url, int stations, int units) {
    {
        // The tables and the number space must exist before any station thread connects and draws
        // from it. This store is gone again by the end of the block, before the load starts.
        auto setup = LineStore::connect(parseDbUrl(url));
        setup->init();
        setup->openSpace({"default", 1, std::nullopt}, "bench");
    }
    Figures f;
    std::mutex mutex;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // The thread takes s by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    for (int s = 0; s < stations; ++s)
        threads.emplace_back([&, s] {
            // Connecting comes before the thread reports ready, so the cost of opening connections
            // enters neither the per-unit times nor the wall time.
            auto store = LineStore::connect(parseDbUrl(url));
            std::vector<double> mine;
            ++ready;
            while (!go) std::this_thread::yield();
            const std::string station = "sim" + std::to_string(s);
            for (int u = 0; u < units; ++u) {
                // Nothing is flashed here: the image name, hash, duration and byte count are fixed
                // fillers, so the timing covers the database calls and not a device.
                Attempt a;
                a.unitId = station + "u" + std::to_string(u);
                // Station and unit index make the key unique within a run, such as sim3u17/1.
                a.key = a.unitId + "/1";
                a.station = station;
                a.bay = "bay" + std::to_string(u % 32);
                a.image = "fw.img";
                a.imageSha256 = std::string(64, 'a');
                a.space = "default";
                a.startedAt = now();
                // The clock spans the three calls a unit waits for: start, number, end. The
                // attempt's fields up to here are filled in before it starts.
                const auto t0 = Clock::now();
                store->attemptStarted(a);
                a.serial = store->issue("default", a.unitId, station, a.bay, false);
                a.status = "ok";
                a.endedAt = now();
                a.seconds = 3;
                a.bytes = 150000;
                // The mark repeats the number just issued, so issue has to come before this call.
                store->attemptEnded(a, SerialMark{"default", *a.serial, a.unitId, true});
                mine.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            }
            // Each thread merges its times once, after its last unit, so waiting for this lock
            // never shows up in a measured unit.
            std::lock_guard lock(mutex);
            f.perUnit.insert(f.perUnit.end(), mine.begin(), mine.end());
        });
    while (ready < stations) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The clock starts just before the gate opens, with every station connected, so they all begin
    // together and the rate reflects contention.
    const auto start = Clock::now();
    go = true;
    for (auto &t : threads) t.join();
    f.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Judged after the joins, when no station is still writing, through a fresh connection that
    // lasts until this statement ends.
    judge(*LineStore::connect(parseDbUrl(url)), f);
    return f;
}

// Times are kept in seconds and shown in milliseconds. The rate divides the numbers of all
// stations together by the wall time, so it is the joint throughput and not that of one station.
void printSimulated(const char *what, const Figures &f) {
    std::printf("%-34s %8zu %10.2f %10.2f %12.0f %6zu %6zu\n", what, f.perUnit.size(),
                percentile(f.perUnit, 0.5) * 1000, percentile(f.perUnit, 0.99) * 1000,
                double(f.numbers) / f.wallSeconds, f.duplicates, f.gaps);
}

// Real stations, each with `units` emulated units flashed at once, all on
// one database at the same time; each station's own figure line.
struct StationFigures {
    // One entry for each station whose output held a figure line, so these can be shorter than the
    // number of stations.
    std::vector<double> medians, p99s;
    double wallSeconds = 0;
    size_t failedStations = 0;
    // Only the counts are filled, by judge; the timing fields of this nested struct stay empty.
    Figures numbers;
};

// Builds the devices and command lines first, then starts the stations together and reads their
// figures from standard error. The devices vector keeps the emulators alive until the function
// returns, after the last station has been waited for.
StationFigures realStations(const std::string &url, int stations, int units,
                            testsupport::TempDir &scratch, const std::string &image) {
    StationFigures out;
    std::vector<std::unique_ptr<testsupport::Emulator>> devices;
    std::vector<std::vector<std::string>> commands;
    for (int s = 0; s < stations; ++s) {
        const std::string name = "st" + std::to_string(s);
        std::vector<std::string> args = {testsupport::binPath("vtl-station"),
                                         "--image",
                                         image,
                                         "--db",
                                         url,
                                         "--station",
                                         name,
                                         "--db-spool",
                                         scratch.path(name + ".spool"),
                                         "--serial-at",
                                         "0x3f0000",
                                         "--plain"};
        for (int u = 0; u < units; ++u) {
            const std::string id = name + "d" + std::to_string(u);
            char uid[16];
            // Gives each device its own id from station and unit in hex: station 3, unit 17
            // becomes 0311. Two digits each keep this form up to 255.
            std::snprintf(uid, sizeof uid, "%02x%02x", s, u);
            devices.push_back(std::make_unique<testsupport::Emulator>(
                scratch.path(id), scratch.path(id + ".flash"),
                std::vector<std::string>{"--uid", uid}));
            args.insert(args.end(), {"--port", devices.back()->link()});
        }
        commands.push_back(args);
    }
    // Checked before any station starts, so that device start-up stays out of the wall time.
    for (const auto &d : devices)
        if (!d->ready()) {
            std::fprintf(stderr, "an emulated device did not come up: %s\n", d->log().c_str());
            std::exit(1);
        }
    const auto start = Clock::now();
    std::vector<std::unique_ptr<testsupport::ChildProcess>> running;
    // Starts every station before waiting for one; waiting inside this loop would run them one
    // after another and remove the contention being measured.
    for (const auto &c : commands)
        running.push_back(std::make_unique<testsupport::ChildProcess>(c));
    // Must match the station's own wording, parentheses included; a change to that message there
    // leaves the figures here empty.
    const std::regex line(
        "took ([0-9.]+) ms per attempt \\(median; 99th percentile ([0-9.]+) ms\\)");
    for (auto &p : running) {
        // The stations are waited for in start order, but they run side by side, so the wall time
        // ends with the slowest one.
        const auto status = p->waitForExit(std::chrono::minutes(10));
        std::smatch m;
        const std::string err = p->standardError();
        if (!status || testsupport::exitCode(*status) != 0) {
            ++out.failedStations;
            std::fprintf(stderr, "a station failed:\n%s\n", err.c_str());
        }
        // Looked for even after a failure, so a failed station that still printed its figures
        // counts in the medians too.
        if (std::regex_search(err, m, line)) {
            out.medians.push_back(std::stod(m[1]));
            out.p99s.push_back(std::stod(m[2]));
        } else {
            std::fprintf(stderr, "a station said no figure:\n%s\n", err.c_str());
        }
    }
    out.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    judge(*LineStore::connect(parseDbUrl(url)), out.numbers);
    return out;
}

// The worst median and the worst 99th percentile are picked separately and may come from different
// stations.
void printStations(const char *what, const StationFigures &f) {
    std::printf("%-34s %8zu %10.2f %10.2f %9.1f s %6zu %6zu %s\n", what, f.numbers.numbers,
                *std::max_element(f.medians.begin(), f.medians.end()),
                *std::max_element(f.p99s.begin(), f.p99s.end()), f.wallSeconds,
                f.numbers.duplicates, f.numbers.gaps, f.failedStations ? "(a station failed)" : "");
}

}  // namespace

int main(int argc, char **argv) {
    int simulatedStations = 64, simulatedUnits = 100, sqliteStations = 4;
    int stations = 8, bayUnits = 32;
    // Options come as name and value pairs. A last name without a value is ignored, an unknown
    // name is skipped together with its value, and a value that is no number becomes 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--simulated")
            simulatedStations = v;
        else if (a == "--units")
            simulatedUnits = v;
        else if (a == "--stations")
            stations = v;
        else if (a == "--bay-units")
            bayUnits = v;
    }
    testsupport::PostgresServer::Options options;
    options.fsync = true;
    // Each simulated station holds a connection for its whole run, so a larger --simulated has to
    // stay below this limit.
    options.maxConnections = 200;
    testsupport::PostgresServer server(options);
    testsupport::TempDir scratch("vtl-linedb-bench");

    // What one flush of this disk costs: the floor of a durable commit.
    {
        const std::string path = scratch.path("flush");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        const char page[4096] = {};
        const auto start = Clock::now();
        constexpr int kFlushes = 100;
        for (int i = 0; i < kFlushes; ++i) {
            // Rewrites the same page at offset 0, so after the first write the file no longer
            // grows and the flush is mainly the data itself.
            if (::pwrite(fd, page, sizeof page, 0) != ssize_t(sizeof page) || ::fdatasync(fd) != 0)
                break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ::close(fd);
        std::printf("this disk (%s): a 4 KiB write and fdatasync take %.2f ms\n\n",
                    scratch.path().c_str(), seconds / kFlushes * 1000);
    }
    std::printf("simulated stations: attempt start + number + attempt end per unit\n");
    std::printf("%-34s %8s %10s %10s %12s %6s %6s\n", "", "units", "median ms", "p99 ms",
                "numbers/s", "dups", "gaps");
    const std::string title = std::to_string(simulatedStations) + " stations, PostgreSQL";
    // Each run gets a new database because the station names restart at sim0, and the attempt keys
    // would otherwise repeat.
    printSimulated(title.c_str(),
                   simulated(server.createDatabase("sim"), simulatedStations, simulatedUnits));
    const std::string one = "1 station, PostgreSQL";
    // A lone station does four times the units, 400 by default, so that its 99th percentile rests
    // on more than a handful of samples.
    printSimulated(one.c_str(), simulated(server.createDatabase("sim1"), 1, simulatedUnits * 4));
    printSimulated("1 station, SQLite",
                   simulated("sqlite:" + scratch.path("sim1.db"), 1, simulatedUnits * 4));
    const std::string lite = std::to_string(sqliteStations) + " stations, one SQLite file";
    printSimulated(lite.c_str(), simulated("sqlite:" + scratch.path("sim.db"), sqliteStations,
                                           simulatedUnits * 2));

    // A 64 KiB image: the units flash in a moment, so the database's share
    // is what stands out.
    const std::string boot = scratch.path("boot"), app = scratch.path("app"),
                      image = scratch.path("fw.img");
    {
        std::vector<uint8_t> bytes(60000);
        // 131 is odd, so the pattern passes through all 256 byte values before it repeats; the
        // image is not one long run of equal bytes.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + 7);
        // boot is the first 4000 bytes of the same pattern, so the two sections hold 64,000 bytes
        // together.
        scratch.write("boot", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4000));
        scratch.write("app", bytes);
        const auto r =
            testsupport::run({testsupport::binPath("vtl-mkimage"), "build", "-o", image, "--ota",
                              "0x40000,0x1000", "--section", "boot=" + boot + ",sram=0x20000000",
                              "--section", "app=" + app + ",sram=0x08000000"});
        if (r.status != 0) {
            std::fprintf(stderr, "vtl-mkimage: %s\n", r.err.c_str());
            return 1;
        }
    }
    std::printf(
        "\nreal stations, emulated units flashed at once (each station's own figure; the "
        "worst shown)\n");
    std::printf("%-34s %8s %10s %10s %11s %6s %6s\n", "", "numbers", "median ms", "p99 ms", "wall",
                "dups", "gaps");
    const std::string pg =
        std::to_string(stations) + " x " + std::to_string(bayUnits) + " units, PostgreSQL";
    printStations(pg.c_str(),
                  realStations(server.createDatabase("real"), stations, bayUnits, scratch, image));
    const std::string sq = std::to_string(sqliteStations) + " x " + std::to_string(bayUnits) +
                           " units, one SQLite file";
    // Uses the same link, flash and spool paths under scratch as the run before, so the two must
    // follow one another and never overlap.
    printStations(sq.c_str(), realStations("sqlite:" + scratch.path("real.db"), sqliteStations,
                                           bayUnits, scratch, image));
    // Failed stations, duplicates and gaps show in the printed rows but do not change the exit
    // status.
    return 0;
}
