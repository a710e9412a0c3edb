#include "vtl_options.h"

#include "vtl_error.h"
#include "vtl_help.h"
#include "vtl_numbers.h"

namespace vtlcli {

namespace {

constexpr uint64_t kMinBaud = 300;
constexpr uint64_t kMaxBaud = 12000000;

// "--name=value" split; `value` untouched when there is no '='.
bool splitInline(const std::string &word, std::string &name, std::string &value) {
    const size_t equals = word.find('=');
    if (word.rfind("--", 0) != 0 || equals == std::string::npos) {
        name = word;
        return false;
    }
    name = word.substr(0, equals);
    value = word.substr(equals + 1);
    return true;
}

bool looksLikeOption(const std::string &word) {
    return word.size() > 1 && word[0] == '-';
}

}  // namespace

VtlOptions parseOptions(const std::vector<std::string> &args, const VtlPlatform &platform) {
    VtlOptions options;
    options.portChoice.port = platform.variable("VTL_PORT");
    bool ended = false;  // after "--": every word is the command's
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &word = args[i];
        std::string name, value;
        const bool inlineValue = !ended && splitInline(word, name, value);
        const auto takeValue = [&](const char *what) {
            if (inlineValue) return value;
            if (i + 1 >= args.size()) throw usageError(std::string(what) + " needs a value");
            return args[++i];
        };
        if (ended) {
            options.words.push_back(word);
        } else if (name == "--") {
            ended = true;
            if (!options.command.empty()) options.words.push_back(word);
        } else if (name == "--port" || name == "-p") {
            options.portChoice.port = takeValue("--port");
            if (options.portChoice.port.empty()) throw usageError("--port needs a path or URL");
        } else if (name == "--baud" || name == "-b") {
            options.portChoice.baud = int(numberArgument("--baud", takeValue("--baud"), kMaxBaud));
            if (uint64_t(options.portChoice.baud) < kMinBaud)
                throw usageError("--baud " + std::to_string(options.portChoice.baud) +
                                 " is below 300");
        } else if (name == "--json") {
            options.json = true;
        } else if (name == "--quiet" || name == "-q") {
            options.quiet = true;
        } else if (name == "--version" || name == "-V") {
            options.version = true;
        } else if ((name == "--help" || name == "-h") && options.command.empty()) {
            options.help = true;
        } else if (options.command.empty() && !looksLikeOption(word)) {
            options.command = word;
        } else if (options.command.empty()) {
            throw usageError("unknown option " + word + " (vtl --help lists them)");
        } else {
            options.words.push_back(word);
        }
    }
    if (options.command.empty() && !options.version) options.help = true;
    return options;
}

CommandArgs scanCommand(const std::string &command, const std::vector<std::string> &words,
                        const std::set<std::string> &valueOptions,
                        const std::set<std::string> &flagOptions) {
    CommandArgs args;
    bool ended = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        if (ended || !looksLikeOption(word)) {
            args.positional.push_back(word);
            continue;
        }
        std::string name, value;
        const bool inlineValue = splitInline(word, name, value);
        if (name == "--") {
            ended = true;
        } else if (name == "--help" || name == "-h") {
            args.help = true;
        } else if (valueOptions.count(name)) {
            if (!inlineValue) {
                if (i + 1 >= words.size())
                    throw usageError(command + ": " + name + " needs a value");
                value = words[++i];
            }
            args.values[name] = value;
        } else if (flagOptions.count(name) && !inlineValue) {
            args.flags.insert(name);
        } else {
            throw usageError(command + ": unknown option " + word + " (vtl " + command +
                             " --help)");
        }
    }
    return args;
}

void requireWords(const std::string &command, const CommandArgs &args, size_t least, size_t most) {
    const size_t count = args.positional.size();
    if (count >= least && count <= most) return;
    throw usageError(command + ": " +
                     (count < least ? std::string("missing arguments")
                                    : "unexpected argument '" + args.positional[most] + "'") +
                     "; usage: " + usageLine(command));
}

}  // namespace vtlcli
