/*
 * Builds vtl's help and usage texts from one constant table, which also decides which words count
 * as command names. The name list and the overview walk the table in order, while the name check,
 * the usage line and a command's own help look up a single entry through pageOf. A new entry
 * therefore shows up in all of these at once, but the table holds text only: running the command
 * has to be arranged elsewhere.
 */
#include "vtl_help.h"

namespace vtlcli {

namespace {

// The entries below fill these fields by position, so their order here must match the order of the
// strings in each entry.
struct CommandPage {
    const char *name;
    const char *usage;    // after "vtl "
    // Written without a final full stop, because commandHelp adds one; overviewHelp prints it as
    // it is.
    const char *summary;  // one line for the overview
    // Ends with its own newline, since commandHelp adds nothing after it. It may hold examples
    // alone, as for read and reset, because the summary is printed above it.
    const char *page;     // what it does, options, examples
};

// The order here is the order users see in the overview and callers get from commandNames.
// Neighbouring literals join into one string, so the comma after a summary is what keeps it apart
// from the page text.
const CommandPage kPages[] = {
    {"ports", "ports", "serial ports, and on which one a device answers",
     "Lists the ports the search looks at (VTL_PORT_<n> variables, /dev/serial/by-id/*,\n"
     "/dev/ttyUSB*, /dev/ttyACM*) and probes each, all at once for at most 1 s.\n"
     "Exit status 0 also when no device answers.\n"
     "\n"
     "Examples:\n"
     "  vtl ports\n"
     "  vtl ports --json\n"},
    {"info", "info", "unit id, JEDEC id, flash size, erase units, protocol, link rate",
     "Connects and prints what the device told of itself.\n"
     "\n"
     "Examples:\n"
     "  vtl info\n"
     "  vtl --port /dev/ttyUSB0 info --json\n"},
    {"flash", "flash IMAGE [-s 0|1] [-k N] [--skip-unchanged]",
     "update the device with a firmware image",
     "The update vtlflash -u does: the main image, the boot selection data and, for a\n"
     "combined .cimg, the second image; then the reboot. An image that does not fit\n"
     "the device's flash is refused before anything is erased.\n"
     "  -s 0|1   the image a combined file boots (default 0)\n"
     "  -k N     checks: 1 reads back every written stretch, 2 compares the boot area\n"
     "           before the reboot, 3 both (default), 0 none\n"
     "  --skip-unchanged  leave every stretch the flash already holds (checked by the\n"
     "           device's digests); a device without digests gets a full update\n"
     "Progress goes to standard error when it is a terminal.\n"
     "\n"
     "Examples:\n"
     "  vtl flash fw.img\n"
     "  vtl flash fw.cimg -s 1\n"
     "  vtl flash fw.img --skip-unchanged\n"
     "  vtl --json flash fw.img\n"},
    {"list", "list IMAGE", "an image's sections and where an update puts them",
     "Reads the image with the library's parser and prints its section records, the\n"
     "boot selection data and the flash layout an update programs. No device.\n"
     "\n"
     "Examples:\n"
     "  vtl list fw.cimg\n"
     "  vtl list fw.img --json\n"},
    {"write", "write ADDR FILE [ADDR FILE]...", "write files at flash addresses, each checked",
     "Writes each file's bytes at its address: the erase units they touch are erased\n"
     "(bytes of those units outside the file are read first and kept), then the bytes\n"
     "are written and checked by the device's SHA-256 of the range (or by reading\n"
     "them back from a device without digests). Every range and file is checked\n"
     "before anything is erased.\n"
     "\n"
     "Examples:\n"
     "  vtl write 0x0 boot.bin\n"
     "  vtl write 0 boot.bin 64k app.bin 0x3F0000 data.bin\n"},
    {"read", "read ADDR LEN FILE", "read flash into a file",
     "Examples:\n"
     "  vtl read 0 1M dump.bin\n"
     "  vtl read 0x10000 4k sector.bin\n"},
    {"verify", "verify ADDR FILE", "compare flash with a file (exit 1 when they differ)",
     "Compares the flash from ADDR with the file: by the device's SHA-256 first, and\n"
     "when it differs (or the device has no digests) by reading it back, to name the\n"
     "first differing address. Exit status 0 when equal, 1 when not.\n"
     "\n"
     "Examples:\n"
     "  vtl verify 0 fw.bin && echo same\n"},
    {"erase", "erase ADDR LEN", "erase a flash range",
     "Erases every erase unit that [ADDR, ADDR+LEN) touches (the whole units).\n"
     "\n"
     "Examples:\n"
     "  vtl erase 0x10000 64k\n"},
    {"erase-all", "erase-all", "erase the whole flash",
     "Examples:\n"
     "  vtl erase-all\n"},
    {"monitor", "monitor [--until REGEX] [--timeout S] [--no-reset]",
     "the unit's console after a reboot, until Ctrl-C",
     "Reboots the unit (unless --no-reset) and prints what it writes on the line,\n"
     "line by line, until Ctrl-C.\n"
     "  --until REGEX  end at the first line that matches (exit 0); a timeout or\n"
     "                 Ctrl-C before it exits 1\n"
     "  --timeout S    end after S seconds\n"
     "  --no-reset     attach without rebooting the unit\n"
     "\n"
     "Examples:\n"
     "  vtl monitor\n"
     "  vtl monitor --until 'app .* image 0' --timeout 10\n"},
    {"reset", "reset", "reboot the unit",
     "Examples:\n"
     "  vtl reset\n"},
};

// Compares whole names, case included, so "erase" does not find "erase-all" and "Read" finds
// nothing. The pointer leads into the constant table and stays valid for the whole run; null means
// no such command, and callers must test for it.
const CommandPage *pageOf(const std::string &name) {
    for (const CommandPage &page : kPages)
        if (name == page.name) return &page;
    return nullptr;
}

}  // namespace

const std::vector<std::string> &commandNames() {
    // Built on the first call and kept, so the returned reference stays good for later callers.
    // C++ makes this initialisation happen once even when threads race to it.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const CommandPage &page : kPages) list.push_back(page.name);
        return list;
    }();
    return names;
}

bool isCommand(const std::string &name) {
    return pageOf(name) != nullptr;
}

// For "read" this gives "vtl read ADDR LEN FILE". An unknown or empty name gets the general form
// instead, so an error message can use the result without checking the name first.
std::string usageLine(const std::string &command) {
    const CommandPage *page = pageOf(command);
    return page ? std::string("vtl ") + page->usage : "vtl COMMAND";
}

std::string overviewHelp() {
    std::string text =
        "usage: vtl [--port PORT] [--baud N] [--json] [--quiet] COMMAND [ARGS]\n"
        "\n"
        "Commands:\n";
    for (const CommandPage &page : kPages) {
        std::string usage = page.usage;
        // Both branches start the summary at column 34. The 18 characters of "read ADDR LEN FILE"
        // are padded to 30, with two spaces on either side; the 46 of flash's usage stay whole,
        // and the summary moves to a new line behind 32 spaces plus the same two. The write usage
        // is exactly 30 long and still fits on one line. Without the length test, resize would cut
        // long usages short.
        if (usage.size() > 30)
            usage += "\n" + std::string(32, ' ');
        else
            usage.resize(30, ' ');
        text += "  " + usage + "  " + page.summary + "\n";
    }
    // Fixed text that repeats values set in code: the link rate is PortChoice's default and the
    // exit statuses are those of vtl_error.h, so a change there needs one here too.
    text +=
        "\n"
        "Options:\n"
        "  --port, -p PORT  a device path (/dev/ttyUSB0, /dev/serial/by-id/...) or URL\n"
        "                   (rfc2217://HOST:PORT, tcp://..., rfc2217+tls://..., tcp+tls://...);\n"
        "                   default $VTL_PORT, else the one device the search finds\n"
        "  --baud, -b N     link rate (default 921600)\n"
        "  --json           one JSON object per result on standard output\n"
        "  --quiet, -q      no progress and no notes on standard error\n"
        "  --help, -h       this text; vtl COMMAND --help for a command's\n"
        "  --version, -V    the versions of vtl and the device library\n"
        "\n"
        "Numbers: decimal, 0x hex, with k (1024) or M (1048576): 65536, 0x10000, 64k.\n"
        "Exit status: 0 done; 1 the device or a check said no; 2 the command line, a file\n"
        "or the port was wrong (nothing was done).\n"
        "\n"
        "Examples:\n"
        "  vtl ports\n"
        "  vtl info\n"
        "  vtl flash fw.img\n"
        "  vtl monitor\n"
        "  vtl --port /dev/ttyUSB0 write 0 boot.bin 64k app.bin\n";
    return text;
}

// An unknown name gives an empty string, not an error, so the caller has to check the name or the
// result.
std::string commandHelp(const std::string &command) {
    const CommandPage *page = pageOf(command);
    if (!page) return {};
    // The leading std::string makes the whole chain string concatenation, as two plain literals or
    // pointers cannot be added. For reset the result is the usage line, "reboot the unit." and the
    // examples, with a blank line between each.
    return std::string("usage: vtl [--port PORT] [--baud N] [--json] [--quiet] ") + page->usage +
           "\n\n" + page->summary + ".\n\n" + page->page;
}

}  // namespace vtlcli
