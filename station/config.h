// What a station run was told to do: its channels and the options that apply
// to every unit, as read from the command line and the channel file.
//
// Plain value types, filled once before any worker starts and read only
// afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace station {

// How a serial number is laid out in its sector.
enum class SerialFormat {
    kLe32,  // 4-byte little-endian (the default)
    kBe32,  // 4-byte big-endian
    kAscii  // decimal digits, then a NUL
};

// The largest number each layout holds: 32 bits, or the 15 decimal digits
// that the ascii layout writes.
constexpr uint64_t kAsciiSerialLast = 999999999999999ull;
constexpr uint64_t serialLast(SerialFormat format) {
    return format == SerialFormat::kAscii ? kAsciiSerialLast : 0xFFFFFFFFull;
}
// "le32", "be32", "ascii".
const char *serialFormatName(SerialFormat format);

// The update options of one channel: the station's, or the channel file's
// own where it names them.
struct UnitOptions {
    std::string imagePath;
    int32_t verifyFlags = 0;     // -k, as vtlflash -u
    int32_t bootImageIndex = 0;  // -s
    int32_t baudRate = 921600;   // -b
    bool skipUnchanged = false;  // --skip-unchanged: leave what the unit already holds
};

struct ChannelConfig {
    std::string name;  // defaults to the port
    std::string port;  // a device path or a URL the library opens
    UnitOptions options;
    int sourceLine = 0;  // its table's line in the channel file (0: from --port)
    // The channel file's TLS settings of a +tls URL as the URL's query
    // ("?ca=FILE&cert=FILE&..."), empty when it names none.
    std::string tlsQuery;

    // What the library opens (VTL_InitHandleByPath): the port and its TLS
    // settings. The port alone is what the station shows and records.
    std::string openPath() const { return port + tlsQuery; }
};

struct SerialConfig {
    uint32_t address = 0;  // --serial-at: start of its own 4 KiB sector
    uint64_t first = 1;    // --serial-first
    bool firstGiven = false;
    std::optional<uint64_t> last;   // --serial-last (with --db: the space's last number)
    std::string journalPath;        // empty with --db: the database keeps the numbers
    std::string space = "default";  // --serial-space (with --db)
    SerialFormat format = SerialFormat::kLe32;
    bool reuseFailed = false;
};

// --expect-boot: what proves that a unit booted (boot_watch.h).
struct BootExpectation {
    std::string pattern;         // as given, for messages
    std::regex regex;            // ECMAScript, searched in each line
    double timeoutSeconds = 10;  // --boot-timeout
    bool requireImage = false;   // --expect-boot-image auto: the image -s selected
};

// The line database (--db): where it is and what this station writes on
// every attempt.
struct DbConfig {
    std::string url;           // sqlite:PATH or postgresql://...
    std::string station;       // --station (default: the host's name)
    std::string operatorName;  // --operator
    std::string workOrder;     // --work-order
    std::string spoolPath;     // --db-spool: results kept while the database is away
    int connectTimeoutSeconds = 5;
};

struct StationConfig {
    std::vector<ChannelConfig> channels;
    std::string channelFile;  // --channels, empty when the channels came from --port
    UnitOptions defaults;     // --image, -k, -s, -b
    int jobs = 0;             // 0: every channel at once
    int retries = 1;
    std::string recordPath;
    std::optional<SerialConfig> serial;
    std::optional<DbConfig> db;
    bool loop = false;
    uint64_t units = 0;   // --units: 0 = no limit
    int maxFailures = 3;  // --max-failures: a bay blocks after this many failed units in a row
    // --max-failure-rate P/N: every bay blocks when more than P (a count, or
    // a percentage with `failureRatePercent`) of the last N units failed.
    uint64_t failureRateWindow = 0;  // N; 0: off
    double failureRateLimit = 0;     // P
    bool failureRatePercent = false;
    std::string expectSha256;
    std::string logDir;
    int debugLevel = 0;
    bool plainOutput = false;             // --plain: paced lines even on a terminal
    std::string httpListen;               // --http HOST:PORT: the web front end (empty: none)
    std::string httpTokenFile;            // --http-token FILE: its bearer token
    std::optional<BootExpectation> boot;  // --expect-boot: none, the update's end is the proof
};

}  // namespace station
