/*
 * Starts a device server as a child process and blocks in the constructor until the server is
 * usable, has ended or has run out of time. Readiness is judged from outside, by the link on disk
 * and the text in the merged log. The constructor reports no failure itself, so callers check
 * ready() before they use the link.
 */
#include "emulator.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace testsupport {
namespace {

// Time a server gets to come up: QEMU's board takes the longest.
constexpr std::chrono::seconds kReadyWait{15};
constexpr std::chrono::milliseconds kPoll{10};

}  // namespace

// The prefix goes first, so its first word becomes the program executed and the server's path one
// of its arguments.
std::vector<std::string> Emulator::commandLine(const std::string &link, const std::string &flash,
                                               const std::vector<std::string> &extra,
                                               const std::string &program,
                                               std::vector<std::string> prefix) {
    std::vector<std::string> words = std::move(prefix);
    words.insert(words.end(), {binPath(program), "--link", link, "--flash", flash});
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// process_ is built from link_ and flash_, so both must stay declared ahead of it in the class.
Emulator::Emulator(std::string linkPath, std::string flashPath, std::vector<std::string> extra,
                   const std::string &program, std::vector<std::string> prefix)
    : link_(std::move(linkPath)),
      flash_(std::move(flashPath)),
      process_(commandLine(link_, flash_, extra, program, std::move(prefix)), {},
               ChildProcess::Output::kMerged) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
        std::error_code ec;
        // Either sign alone is not enough. The error_code overload makes a failed lookup count as
        // not ready instead of throwing.
        if (std::filesystem::is_symlink(link_, ec) &&
            log().find("listening") != std::string::npos) {
            ready_ = true;
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

int Emulator::stop() {
    return exitCode(process_.stop());
}

void Emulator::freeze(bool frozen) {
    process_.signal(frozen ? SIGSTOP : SIGCONT);
}

std::vector<uint8_t> Emulator::flash(uint32_t address, uint32_t length) const {
    std::ifstream in(flash_, std::ios::binary);
    in.seekg(address);
    // Sized for the full request, then cut to what was read: 20 bytes asked at address 90 of a
    // 100-byte file give 10. A file that cannot be opened gives an empty vector.
    std::vector<uint8_t> bytes(length);
    in.read(reinterpret_cast<char *>(bytes.data()), length);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

}  // namespace testsupport
