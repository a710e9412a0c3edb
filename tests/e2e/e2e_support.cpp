#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<char *> pointers(std::vector<std::string> &words) {
    std::vector<char *> p;
    for (auto &w : words) p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

std::string binPath(const std::string &program) {
    return std::string(VTL_BIN_DIR) + "/" + program;
}

Scratch::Scratch() {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("vtl-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
}

Scratch::~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Scratch::writeFile(const std::string &name, const std::vector<uint8_t> &bytes) const {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path(name);
}

std::vector<uint8_t> Scratch::readFile(const std::string &file) {
    std::string text = slurp(file);
    return std::vector<uint8_t>(text.begin(), text.end());
}

RunResult run(const std::vector<std::string> &argv,
              const std::vector<std::pair<std::string, std::string>> &env) {
    char outName[] = "/tmp/vtl-e2e-out-XXXXXX";
    char errName[] = "/tmp/vtl-e2e-err-XXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    std::vector<std::string> words = argv;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        for (auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        auto p = pointers(words);
        execv(p[0], p.data());
        _exit(127);
    }
    close(outFd);
    close(errFd);
    // A program that hangs is killed, so a hang fails the test instead of
    // stalling the suite.
    int wstatus = 0;
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            result.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = slurp(outName);
    result.err = slurp(errName);
    unlink(outName);
    unlink(errName);
    return result;
}

Emulator::Emulator(std::string linkPath, std::string flashPath, std::vector<std::string> extra,
                   const std::string &program, std::vector<std::string> prefix)
    : link_(std::move(linkPath)), flash_(std::move(flashPath)), logPath_(link_ + ".log") {
    std::vector<std::string> words = std::move(prefix);
    words.insert(words.end(), {binPath(program), "--link", link_, "--flash", flash_});
    words.insert(words.end(), extra.begin(), extra.end());
    int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(logFd, 1);
        dup2(logFd, 2);
        auto p = pointers(words);
        execv(p[0], p.data());
        _exit(127);
    }
    close(logFd);
    // Ready when the link exists and the emulator has said so.
    for (int i = 0; i < 1500 && !ready_; ++i) {
        std::error_code ec;
        if (std::filesystem::is_symlink(link_, ec) &&
            log().find("listening") != std::string::npos) {
            ready_ = true;
            break;
        }
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Emulator::~Emulator() {
    stop();
}

void Emulator::freeze(bool frozen) {
    if (pid_ > 0) kill(pid_, frozen ? SIGSTOP : SIGCONT);
}

int Emulator::stop() {
    if (pid_ < 0) return -1;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

std::string Emulator::log() const {
    return slurp(logPath_);
}

std::vector<uint8_t> Emulator::flash(uint32_t address, uint32_t length) const {
    std::ifstream in(flash_, std::ios::binary);
    in.seekg(address);
    std::vector<uint8_t> bytes(length);
    in.read(reinterpret_cast<char *>(bytes.data()), length);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::vector<uint8_t> firmwareBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size, 0xFF);
    size_t code = size - size / 8;  // the last eighth is 0xFF padding
    static const uint8_t opcodes[] = {0x2D, 0xE9, 0xF0, 0x41, 0x00, 0x20,
                                      0x70, 0x47, 0x08, 0xB5, 0xBD, 0xE8};
    for (size_t i = 0; i < code; ++i) {
        bytes[i] = (i % 4 == 3) ? static_cast<uint8_t>(rng() & 0xFF)
                                : opcodes[(i + rng() % 3) % sizeof opcodes];
    }
    return bytes;
}

}  // namespace e2e
