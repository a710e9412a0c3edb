// vtl monitor: the unit's console. The unit is rebooted through the
// library, the link released, and the port opened raw at the same rate;
// what the unit writes is shown line by line until Ctrl-C, a line that
// matches --until, or --timeout.
#include <regex>

#include "port/tty_port.h"
#include "vtl_commands.h"
#include "vtl_error.h"
#include "vtl_numbers.h"
#include "vtl_port_search.h"

namespace vtlcli {

namespace {

constexpr auto kReadSlice = std::chrono::milliseconds(100);

// The unit's bytes cut into lines: "\n" ends one, a "\r" before it is
// dropped, other control bytes but tabs are left out.
class LineSplitter {
  public:
    template <typename Emit>
    void take(const uint8_t *data, size_t count, Emit &&emit) {
        for (size_t i = 0; i < count; ++i) {
            const char c = char(data[i]);
            if (c == '\n') {
                emit(pending_);
                pending_.clear();
            } else if (c == '\t' || (unsigned char)c >= 0x20) {
                pending_ += c;
            }
        }
    }
    template <typename Emit>
    void finish(Emit &&emit) {
        if (!pending_.empty()) emit(pending_);
        pending_.clear();
    }

  private:
    std::string pending_;
};

}  // namespace

int runMonitor(CommandContext &ctx) {
    const CommandArgs args =
        scanCommand("monitor", ctx.options.words, {"--until", "--timeout"}, {"--no-reset"});
    requireWords("monitor", args, 0, 0);
    std::optional<std::regex> until;
    if (args.values.count("--until")) {
        try {
            until.emplace(args.values.at("--until"), std::regex::ECMAScript);
        } catch (const std::regex_error &e) {
            throw usageError("monitor: --until '" + args.values.at("--until") +
                             "' is not a regular expression: " + e.what());
        }
    }
    std::optional<double> timeout;
    if (args.values.count("--timeout"))
        timeout = secondsArgument("--timeout", args.values.at("--timeout"));
    const bool reset = !args.flags.count("--no-reset");

    const std::string port = resolvePort(ctx.options.portChoice, ctx.platform, ctx.output);
    const int baud = ctx.options.portChoice.baud;
    if (reset) {
        DeviceSession device = DeviceSession::open(port, baud);
        if (VTL_SysRebootByHandle(device.handle()) != 0) device.fail("reboot of the unit");
    } else if (const std::string problem = portProblem(port); !problem.empty()) {
        throw usageError("port " + port + ": " + problem);
    }
    std::string error;
    const std::unique_ptr<vtl::link::SerialPort> line = vtl::link::openPortPath(port, baud, error);
    if (!line) throw usageError("monitor: " + error);
    ctx.output.note("console of " + port + " at " + std::to_string(baud) + " baud; Ctrl-C ends");

    const double started = ctx.platform.time.nowSeconds();
    std::vector<std::string> lines;
    std::optional<std::string> matched;
    std::string ended = "interrupt";
    LineSplitter splitter;
    const auto emit = [&](const std::string &text) {
        if (matched) return;
        if (!ctx.output.json()) ctx.platform.out.write(text + "\n");
        lines.push_back(text);
        if (until && std::regex_search(text, *until)) matched = text;
    };
    uint8_t buffer[4096];
    while (!matched) {
        if (ctx.platform.interrupted()) break;
        if (timeout && ctx.platform.time.nowSeconds() - started >= *timeout) {
            ended = "timeout";
            break;
        }
        const vtl::link::IoResult got = line->readSome(buffer, 1, sizeof buffer, kReadSlice);
        splitter.take(buffer, got.count, emit);
        if (got.status == vtl::link::IoStatus::kError) {
            ended = "closed";
            error = line->errorText(got.error);
            break;
        }
    }
    splitter.finish(emit);
    if (matched) ended = "match";
    const double seconds = ctx.platform.time.nowSeconds() - started;

    JsonObject json;
    json.add("command", "monitor").add("port", port).add("lines", lines);
    if (matched)
        json.add("matched", *matched);
    else
        json.addNull("matched");
    json.add("ended", ended).add("seconds", seconds);
    if (ctx.output.json()) ctx.output.result("", json);

    int status = kExitDone;
    std::string why;
    if (ended == "closed") {
        status = kExitRefused;
        why = "the port closed: " + error;
    } else if (until && !matched) {
        status = kExitRefused;
        why = "no line matched '" + args.values.at("--until") + "'" +
              (ended == "timeout" ? " within " + args.values.at("--timeout") + " s"
                                  : std::string(" before the stop"));
    }
    if (status != kExitDone && !ctx.output.json()) ctx.output.error(why, status);
    return status;
}

}  // namespace vtlcli
