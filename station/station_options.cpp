// The station's options, read with getopt_long.
#include "station_options.h"

#include <getopt.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "channel_file.h"
#include "device/port_name.h"

namespace station {

namespace {

// Turns the program's arguments into one checked CommandLine, or throws UsageError at the first
// thing found wrong. parseCommandLine works in two phases: a loop converts and range-checks each
// value by itself, then the rules between options are checked and the channels are built, so the
// order in which options were typed does not matter to those rules. Channels come from --port or
// from a channel file, and both ways end in checkChannels, which uses portKeys to refuse one port
// given twice. getopt_long keeps its state in global variables, so two threads must not parse at
// the same time.
enum LongOnly {
    // Codes start above every value a char can have, so an option without a short letter never
    // collides with one that has one. unknownOption relies on the same split when it tests optopt
    // against 256.
    kJobs = 256,
    kRetries,
    kRecord,
    kSerialAt,
    kSerialFirst,
    kSerialJournal,
    kSerialFormat,
    kReuseFailed,
    kLoop,
    kUnits,
    kExpectSha256,
    kLogDir,
    kPlain,
    kHttp,
    kHttpToken,
    kSkipUnchanged,
    kMaxFailures,
    kMaxFailureRate,
    kExpectBoot,
    kBootTimeout,
    kExpectBootImage,
    kDb,
    kDbSpool,
    kStation,
    kOperator,
    kWorkOrder,
    kSerialSpace,
    kSerialLast,
};

// A new option needs an entry here, a case in parseCommandLine's switch and a place in usageText;
// one with a short letter also needs that letter in the getopt_long string. The all-zero entry
// ends the table and must stay last.
const option kOptions[] = {
    {"image", required_argument, nullptr, 'i'},
    {"port", required_argument, nullptr, 'p'},
    {"channels", required_argument, nullptr, 'c'},
    {"verify", required_argument, nullptr, 'k'},
    {"boot", required_argument, nullptr, 's'},
    {"baud", required_argument, nullptr, 'b'},
    {"debug", required_argument, nullptr, 'd'},
    {"jobs", required_argument, nullptr, kJobs},
    {"retries", required_argument, nullptr, kRetries},
    {"record", required_argument, nullptr, kRecord},
    {"serial-at", required_argument, nullptr, kSerialAt},
    {"serial-first", required_argument, nullptr, kSerialFirst},
    {"serial-journal", required_argument, nullptr, kSerialJournal},
    {"serial-format", required_argument, nullptr, kSerialFormat},
    {"reuse-failed", no_argument, nullptr, kReuseFailed},
    {"loop", no_argument, nullptr, kLoop},
    {"units", required_argument, nullptr, kUnits},
    {"expect-sha256", required_argument, nullptr, kExpectSha256},
    {"log-dir", required_argument, nullptr, kLogDir},
    {"plain", no_argument, nullptr, kPlain},
    {"http", required_argument, nullptr, kHttp},
    {"http-token", required_argument, nullptr, kHttpToken},
    {"skip-unchanged", no_argument, nullptr, kSkipUnchanged},
    {"max-failures", required_argument, nullptr, kMaxFailures},
    {"max-failure-rate", required_argument, nullptr, kMaxFailureRate},
    {"expect-boot", required_argument, nullptr, kExpectBoot},
    {"boot-timeout", required_argument, nullptr, kBootTimeout},
    {"expect-boot-image", required_argument, nullptr, kExpectBootImage},
    {"db", required_argument, nullptr, kDb},
    {"db-spool", required_argument, nullptr, kDbSpool},
    {"station", required_argument, nullptr, kStation},
    {"operator", required_argument, nullptr, kOperator},
    {"work-order", required_argument, nullptr, kWorkOrder},
    {"serial-space", required_argument, nullptr, kSerialSpace},
    {"serial-last", required_argument, nullptr, kSerialLast},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The name of the option getopt_long just read, for messages.
std::string optionName(int code, int longIndex) {
    // The name comes from the table and not from what was typed, so a shortened --serial-j is
    // still reported and recorded as --serial-journal. An option typed by its letter has no table
    // index and gives "-i", not "--image".
    if (longIndex >= 0) return std::string("--") + kOptions[longIndex].name;
    return std::string("-") + char(code);
}

// What the person typed for the option that getopt_long could not take.
std::string unknownOption(const std::vector<std::string> &args, int index) {
    // An unknown letter is left in optopt. An unknown long option leaves 0 there, and one given a
    // value it does not take (--plain=x) leaves its code from LongOnly, 256 or more; both are
    // shown as the whole word instead, which is the one just before `index`, as the parser has
    // already stepped past it.
    if (optopt != 0 && optopt < 256) return std::string("-") + char(optopt);
    if (index > 0 && size_t(index - 1) < args.size()) return args[size_t(index - 1)];
    return "?";
}

// The inverse of serialFormatName: the two must agree on the spellings. Case matters, so "LE32" is
// refused.
SerialFormat parseSerialFormat(const std::string &text) {
    if (text == "le32") return SerialFormat::kLe32;
    if (text == "be32") return SerialFormat::kBe32;
    if (text == "ascii") return SerialFormat::kAscii;
    throw UsageError("--serial-format: '" + text + "' is not one of le32, be32, ascii");
}

// The keys of a port: the same port written two ways counts as one. A path
// is its target (a by-id link and the tty it points to); a URL is every
// endpoint its host resolves to with its port (tcp://localhost:P and
// tcp://127.0.0.1:P reach one socket, whatever the protocol on top), or its
// text in lower case when it does not resolve.
std::vector<std::string> portKeys(const std::string &port) {
    if (!vtlflash::isPortUrl(port)) {
        std::error_code error;
        // weakly_canonical follows links in the part of the path that exists and accepts a missing
        // tail, so a device that is not plugged in yet still gets a key. The error_code form keeps
        // a failure from throwing; the text as given is the key then.
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(port, error);
        return {error ? port : canonical.string()};
    }
    // A URL's TLS settings (after '?') do not make it another port.
    std::string text = port.substr(0, port.find('?'));
    const size_t scheme = text.find("://");
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    while (!text.empty() && text.back() == '/') text.pop_back();
    const std::string rest = text.substr(scheme + 3);
    std::string host, service;
    // An IPv6 address has colons of its own, so it is written in brackets and split at "]:". From
    // [::1]:5000 this takes host ::1 and service 5000. Without "]:" both stay empty and the text
    // itself becomes the key.
    if (rest.starts_with("[")) {
        const size_t close = rest.find("]:");
        if (close != std::string::npos)
            host = rest.substr(1, close - 1), service = rest.substr(close + 2);
    } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        service = rest.substr(colon + 1);
    }
    std::vector<std::string> keys;
    addrinfo hints{};
    // Without a socket type, getaddrinfo would list each address once per type (stream, datagram,
    // raw). The family is left open, so both IPv4 and IPv6 addresses are returned. The lookup may
    // ask a name server, so checking the channels can take as long as that does.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (!host.empty() && !service.empty() &&
        getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
        for (const addrinfo *a = found; a; a = a->ai_next) {
            char name[NI_MAXHOST], number[NI_MAXSERV];
            if (getnameinfo(a->ai_addr, a->ai_addrlen, name, sizeof name, number, sizeof number,
                            NI_NUMERICHOST | NI_NUMERICSERV) == 0)
                keys.push_back(std::string("endpoint ") + name + " port " + number);
        }
        // Reached only when getaddrinfo succeeded; after a failure there is no list to free.
        freeaddrinfo(found);
    }
    // Callers can count on at least one key, so a host that cannot be resolved now is still
    // compared by its text.
    if (keys.empty()) keys.push_back(text);
    return keys;
}

// --max-failure-rate P/N: "20%/50" (a percentage of the last 50 units) or
// "10/50" (a count of them).
void parseFailureRate(const std::string &text, const std::string &name, StationConfig &config) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        throw UsageError(name + ": '" + text + "' is not P/N (say 20%/50, or 10/50)");
    std::string limit = text.substr(0, slash);
    // The percent sign belongs to P and must go before parseNumber, which refuses trailing
    // characters. For "20%/50" the limit becomes "20" and percent is true.
    const bool percent = !limit.empty() && limit.back() == '%';
    if (percent) limit.pop_back();
    // N is read first because it bounds a plain count: with 10/50, P may be 0 to 49. N is at least
    // 1, so window - 1 cannot wrap. A percentage may be 0 to 99. The config is written only after
    // both numbers have passed.
    const uint64_t window = parseNumber(text.substr(slash + 1), name + " (N)", 1, 100000);
    const uint64_t p = parseNumber(limit, name + " (P)", 0, percent ? 99 : window - 1);
    config.failureRateWindow = window;
    config.failureRateLimit = double(p);
    config.failureRatePercent = percent;
}

}  // namespace

// These spellings are the ones parseSerialFormat accepts. The switch has no default, so a compiler
// can warn when a new format is not handled; the "?" serves only a value outside the enum.
const char *serialFormatName(SerialFormat format) {
    switch (format) {
        case SerialFormat::kLe32:
            return "le32";
        case SerialFormat::kBe32:
            return "be32";
        case SerialFormat::kAscii:
            return "ascii";
    }
    return "?";
}

// The nested brackets show the dependencies that parseCommandLine enforces, such as --http-token
// only within --http, so a changed rule must be changed here too.
const char *usageText() {
    return "usage: vtl-station --image FILE (--port SPEC)... | --channels FILE.toml\n"
           "                   [-k N] [-s 0|1] [-b BAUD] [--jobs N] [--retries N]\n"
           "                   [--skip-unchanged]\n"
           "                   [--record FILE.jsonl] [--serial-at ADDR --serial-journal FILE\n"
           "                    [--serial-first N] [--serial-format le32|be32|ascii]\n"
           "                    [--reuse-failed]]\n"
           "                   [--db URL [--station NAME] [--operator NAME] [--work-order TEXT]\n"
           "                    [--db-spool FILE] [--serial-at ADDR [--serial-space NAME]\n"
           "                    [--serial-first N] [--serial-last N] ...]]\n"
           "                   [--loop [--units N]] [--max-failures N] [--max-failure-rate P/N]\n"
           "                   [--expect-sha256 HEX] [--log-dir DIR]\n"
           "                   [--expect-boot REGEX [--boot-timeout S] [--expect-boot-image "
           "auto]]\n"
           "                   [--plain] [-d LEVEL] [--http HOST:PORT [--http-token FILE]]\n"
           "       vtl-station --help | --version\n"
           "See vtl-station(1).\n";
}

// Reads a whole number from low to high, both included, or throws UsageError with `what` in front.
// Base 0 lets the prefix choose the base: 0x1000 is 4096 and 010 is octal, thus 8, while 08 is
// refused because 8 is no octal digit.
uint64_t parseNumber(const std::string &text, const std::string &what, uint64_t low,
                     uint64_t high) {
    // strtoull would skip leading space and accept a sign, turning -1 into the largest value, so
    // these are refused before it is called.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace((unsigned char)text[0]))
        throw UsageError(what + ": '" + text + "' is not a number");
    // strtoull sets errno only on failure, so an old ERANGE must be cleared first. On overflow it
    // returns the largest value, which would pass the range check when high is UINT64_MAX, as for
    // --units; only errno tells the two apart.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0')
        throw UsageError(what + ": '" + text + "' is not a number");
    if (errno == ERANGE || value < low || value > high)
        throw UsageError(what + ": " + text + " is out of range (" + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    return value;
}

// Fills in missing names and throws UsageError when two channels share a port or a name. The
// message starts with the source and, for a channel read from a file, its line; a sourceLine of 0
// means there is none.
void checkChannels(std::vector<ChannelConfig> &channels, const std::string &source) {
    auto where = [&](const ChannelConfig &c) {
        return c.sourceLine > 0 ? source + ":" + std::to_string(c.sourceLine) + ": "
                                : source + ": ";
    };
    // The maps point into `channels`, which therefore must not grow or shrink during the loop.
    std::map<std::string, const ChannelConfig *> byPort, byName;
    for (ChannelConfig &c : channels) {
        // The default is set before the name is compared, so a port used as a name can clash with
        // a name given to another channel. It also ensures that the earlier channel named in a
        // message has a name.
        if (c.name.empty()) c.name = c.port;
        for (const std::string &key : portKeys(c.port)) {
            auto [it, fresh] = byPort.emplace(key, &c);
            // One shared key is enough for a clash. A key that is already there for the same
            // channel is not one: a host may resolve to the same endpoint twice. The other
            // channel's port is added to the message only when it is spelled differently.
            if (!fresh && it->second != &c)
                throw UsageError(where(c) + "channel '" + c.name + "' uses port " + c.port +
                                 ", already the port of channel '" + it->second->name + "'" +
                                 (it->second->port == c.port ? "" : " (" + it->second->port + ")"));
        }
        if (auto [it, fresh] = byName.emplace(c.name, &c); !fresh)
            throw UsageError(where(c) + "two channels are named '" + c.name + "'");
    }
}

CommandLine parseCommandLine(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    // getopt_long takes writable char pointers, so it gets copies. optarg points into them, and
    // they must live until the loop is done. The null pointer at the end mirrors main's argv.
    std::vector<std::string> copies(args);
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    CommandLine result;
    StationConfig &config = result.config;
    std::vector<std::string> ports;
    std::map<std::string, bool> given;  // options seen, for the checks between them
    SerialConfig serial;
    DbConfig db;

    optind = 0;  // a full re-initialisation, so the parser can run twice (tests)
    // Keeps getopt_long from printing its own messages; errors leave this function as UsageError
    // instead.
    opterr = 0;
    for (;;) {
        // The parser writes the index only for a long option. Without this reset, a letter would
        // be reported under the name of the long option before it.
        int longIndex = -1;
        optopt = 0;
        // The leading "+" stops at the first word that is not an option and keeps argv in order,
        // so optind is also a valid index into args. The ":" after it makes a missing argument
        // come back as ':' and not as '?'.
        const int code =
            getopt_long(int(args.size()), argv.data(), "+:i:p:c:k:s:b:d:hV", kOptions, &longIndex);
        if (code == -1) break;
        if (code == '?') throw UsageError("unknown option " + unknownOption(args, optind));
        // An argument can be missing only when the option was the last word, and that is the word
        // before optind.
        if (code == ':') throw UsageError(args[size_t(optind - 1)] + " needs an argument");
        const std::string name = optionName(code, longIndex);
        const std::string value = optarg ? optarg : "";
        // Recorded under the name as optionName gives it, so an option with a short letter may
        // appear as "-i" or "--image". The checks after the loop look up only options that have no
        // letter; a check on another would have to test both names.
        given[name] = true;
        switch (code) {
            case 'i':
                config.defaults.imagePath = value;
                break;
            case 'p':
                // Ports add up, one channel each. For an option that holds a single value, the
                // last one given wins.
                ports.push_back(value);
                break;
            case 'c':
                config.channelFile = value;
                break;
            case 'k':
                config.defaults.verifyFlags = int32_t(parseNumber(value, name, 0, 3));
                break;
            case 's':
                config.defaults.bootImageIndex = int32_t(parseNumber(value, name, 0, 1));
                break;
            case 'b':
                config.defaults.baudRate = int32_t(parseNumber(value, name, 300, 4000000));
                break;
            case 'd':
                config.debugLevel = int(parseNumber(value, name, 0, 3));
                break;
            case kJobs:
                config.jobs = int(parseNumber(value, name, 1, 4096));
                break;
            case kRetries:
                config.retries = int(parseNumber(value, name, 0, 100));
                break;
            case kRecord:
                config.recordPath = value;
                break;
            case kSerialAt: {
                // The upper limit is the start of the last 4 KiB sector of a 32-bit address space,
                // so the cast loses nothing. 0x3000 (12288) passes; 0x3100 (12544) leaves 256 and
                // is refused.
                serial.address = uint32_t(parseNumber(value, name, 0, 0xFFFFF000u));
                if (serial.address % 4096 != 0)
                    throw UsageError(name + ": " + value +
                                     " is not at the start of a 4 KiB sector");
                break;
            }
            case kSerialFirst:
                // Only the general limit can be checked here, because --serial-format may still
                // follow; the chosen format's own limit is checked after the loop.
                serial.first = parseNumber(value, name, 0, kAsciiSerialLast);
                serial.firstGiven = true;
                break;
            case kSerialLast:
                serial.last = parseNumber(value, name, 0, kAsciiSerialLast);
                break;
            case kSerialSpace:
                serial.space = value;
                break;
            case kDb:
                db.url = value;
                break;
            case kDbSpool:
                db.spoolPath = value;
                break;
            case kStation:
                // An empty name is refused here, so db.station keeps its default only when the
                // option is absent.
                if (value.empty()) throw UsageError("--station: empty name");
                db.station = value;
                break;
            case kOperator:
                db.operatorName = value;
                break;
            case kWorkOrder:
                db.workOrder = value;
                break;
            case kSerialJournal:
                serial.journalPath = value;
                break;
            case kSerialFormat:
                serial.format = parseSerialFormat(value);
                break;
            case kReuseFailed:
                serial.reuseFailed = true;
                break;
            case kLoop:
                config.loop = true;
                break;
            case kUnits:
                config.units = parseNumber(value, name, 1, UINT64_MAX);
                break;
            case kExpectSha256: {
                std::string hex = value;
                std::transform(hex.begin(), hex.end(), hex.begin(),
                               [](unsigned char c) { return char(std::tolower(c)); });
                // Upper and lower case are both accepted and the digest is kept in lower case.
                // Length and digits are both checked, so a cut-off digest fails at once.
                if (hex.size() != 64 ||
                    hex.find_first_not_of("0123456789abcdef") != std::string::npos)
                    throw UsageError(name + ": '" + value +
                                     "' is not a SHA-256 digest (64 hex digits)");
                config.expectSha256 = hex;
                break;
            }
            case kLogDir:
                config.logDir = value;
                break;
            case kPlain:
                config.plainOutput = true;
                break;
            case kHttp:
                config.httpListen = value;
                break;
            case kHttpToken:
                config.httpTokenFile = value;
                break;
            case kSkipUnchanged:
                config.defaults.skipUnchanged = true;
                break;
            case kMaxFailures:
                config.maxFailures = int(parseNumber(value, name, 0, 100000));
                break;
            case kMaxFailureRate:
                parseFailureRate(value, name, config);
                break;
            case kExpectBoot: {
                // The boot options may come in any order. Creating the settings only when there
                // are none keeps a time-out that was read before the pattern.
                if (!config.boot) config.boot.emplace();
                config.boot->pattern = value;
                try {
                    // Compiled here so that a bad pattern stops the program at its start, not at
                    // the first unit.
                    config.boot->regex = std::regex(value, std::regex::ECMAScript);
                } catch (const std::regex_error &e) {
                    throw UsageError(name + ": '" + value + "' is not a regular expression (" +
                                     e.what() + ")");
                }
                break;
            }
            case kBootTimeout: {
                char *end = nullptr;
                const double seconds = std::strtod(value.c_str(), &end);
                // Written as !(seconds > 0) because strtod accepts "nan", for which every
                // comparison is false; seconds <= 0 would let it through. "inf" fails the upper
                // limit.
                if (value.empty() || *end != '\0' || !(seconds > 0) || seconds > 3600)
                    throw UsageError(name + ": '" + value +
                                     "' is not a number of seconds (above 0, at most 3600)");
                if (!config.boot) config.boot.emplace();
                config.boot->timeoutSeconds = seconds;
                break;
            }
            case kExpectBootImage:
                if (value != "auto")
                    throw UsageError(name + ": '" + value +
                                     "' is not 'auto' (the image -s selects)");
                if (!config.boot) config.boot.emplace();
                config.boot->requireImage = true;
                break;
            case 'h':
                // Returns at once, so --help works without a channel: later words are not read and
                // the checks between options do not run. A mistake earlier on the line is still
                // thrown first.
                result.action = CommandLine::Action::kHelp;
                return result;
            case 'V':
                result.action = CommandLine::Action::kVersion;
                return result;
            default:
                throw UsageError("unknown option " + name);
        }
    }
    if (size_t(optind) < args.size())
        throw UsageError("unexpected argument '" + args[size_t(optind)] + "'");

    if (ports.empty() && config.channelFile.empty())
        throw UsageError("no channels: give --port SPEC (once per channel) or --channels FILE");
    if (!ports.empty() && !config.channelFile.empty())
        throw UsageError("--port and --channels cannot be used together");
    if (given["--units"] && !config.loop) throw UsageError("--units needs --loop");
    if (given["--http-token"] && !given["--http"])
        throw UsageError("--http-token needs --http HOST:PORT");
    // These two options create config.boot without a pattern. This check ensures that when boot
    // settings leave this function, --expect-boot has supplied one.
    for (const char *option : {"--boot-timeout", "--expect-boot-image"})
        if (given[option] && !given["--expect-boot"])
            throw UsageError(std::string(option) + " needs --expect-boot REGEX");

    const bool serialAsked = given["--serial-at"];
    const bool dbAsked = given["--db"];
    // --serial-space and --serial-last are in this list and the next, so they need both
    // --serial-at and --db; with neither given, the message names --serial-at.
    for (const char *option : {"--serial-first", "--serial-journal", "--serial-format",
                               "--reuse-failed", "--serial-space", "--serial-last"})
        if (given[option] && !serialAsked)
            throw UsageError(std::string(option) + " needs --serial-at");
    for (const char *option : {"--station", "--operator", "--work-order", "--db-spool",
                               "--serial-space", "--serial-last"})
        if (given[option] && !dbAsked) throw UsageError(std::string(option) + " needs --db URL");
    // --db does not require --serial-at, so a station may use the database without issuing
    // numbers. Until here the settings were gathered in a local; config.db is set only when --db
    // was given.
    if (dbAsked) {
        if (db.url.empty()) throw UsageError("--db: empty URL");
        if (given["--serial-journal"])
            throw UsageError(
                "--db and --serial-journal cannot be used together: the database "
                "keeps the numbers (vtl-db import-journal brings a journal's "
                "numbers in)");
        config.db = db;
    }
    if (serialAsked) {
        // The path is tested, not `given`, so an empty --serial-journal counts as none.
        if (serial.journalPath.empty() && !dbAsked)
            throw UsageError(
                "--serial-at needs --serial-journal FILE (the numbers issued so far) "
                "or --db URL");
        // serial.last is optional, and the first test asks whether it was given, not whether it is
        // nonzero: --serial-last 0 with --serial-first 5 is refused. Equal limits are allowed and
        // leave one number.
        if (serial.last && serial.last < serial.first)
            throw UsageError("--serial-last " + std::to_string(*serial.last) +
                             " is below --serial-first " + std::to_string(serial.first));
        // The first number must fit the number's field in the sector.
        const uint64_t last = serialLast(serial.format);
        if (serial.first > last)
            throw UsageError("--serial-first: " + std::to_string(serial.first) +
                             " does not fit a " + serialFormatName(serial.format) +
                             " serial number (at most " + std::to_string(last) + ")");
        config.serial = serial;
    }

    if (!ports.empty()) {
        for (const std::string &port : ports) {
            if (port.empty()) throw UsageError("--port: empty port");
            config.channels.push_back({port, port, config.defaults, 0});
        }
        checkChannels(config.channels, "--port");
    } else {
        // The command line's values are passed in as the defaults for the file's channels, which
        // is why this too must wait until every option has been read.
        config.channels = readChannelFile(config.channelFile, config.defaults);
        checkChannels(config.channels, config.channelFile);
    }
    // The image is checked per channel, after the defaults are in place, since --image may be left
    // out when the channel file names the images. A channel from a file is reported with its line.
    for (const ChannelConfig &c : config.channels)
        if (c.options.imagePath.empty())
            throw UsageError(c.sourceLine > 0
                                 ? config.channelFile + ":" + std::to_string(c.sourceLine) +
                                       ": channel '" + c.name + "' has no image (give --image FILE)"
                                 : "--image FILE is required");
    return result;
}

}  // namespace station
