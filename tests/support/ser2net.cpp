/*
 * Runs a ser2net server in front of terminal devices and finds out when it is usable. The
 * constructor calls start() up to three times; each try picks new ports, writes the configuration,
 * launches the server and polls the kernel's socket table until each port listens. url() and
 * port() read the ports of the last try, so they mean something only when ready() is true.
 */
#include "ser2net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

// The socket is closed before returning, so the port is not reserved and another process may take
// it first; the constructor's retries allow for that.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

namespace {

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp).
bool listening(int port) {
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state;
        words >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

}  // namespace

std::string Ser2net::program() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // An ordinary user's PATH often lacks the sbin folders where servers are installed.
    path += ":/usr/sbin:/sbin:/usr/local/sbin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/ser2net";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

Ser2net::Ser2net(const std::string &dir, const std::vector<Line> &lines) : lines_(lines) {
    // A port taken between our choice and the server's bind: choose again.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) ready_ = start(dir, lines);
}

bool Ser2net::start(const std::string &dir, const std::vector<Line> &lines) {
    const std::string server = program();
    if (server.empty()) return false;
    ports_.clear();
    const std::string config = dir + "/ser2net.yaml";
    {
        // The enclosing block closes the file, and so flushes it, before the server starts to read
        // it.
        std::ofstream out(config);
        for (size_t i = 0; i < lines.size(); ++i) {
            const int port = freeLoopbackPort();
            ports_.push_back(port);
            std::error_code ec;
            // Resolves symbolic links; if that fails, the name goes in as given.
            auto device = std::filesystem::canonical(lines[i].device, ec).string();
            if (ec) device = lines[i].device;
            const std::string ssl = lines[i].ssl.empty() ? "" : "ssl(" + lines[i].ssl + "),";
            out << "connection: &line" << i << "\n"
                << "  accepter: " << (lines[i].rfc2217 ? "telnet(rfc2217)," : "") << ssl
                << "tcp,127.0.0.1," << port << "\n"
                << "  connector: serialdev," << device << "," << lines[i].baud << "n81,local\n";
            if (!lines[i].authdir.empty()) {
                out << "  options:\n    authdir: " << lines[i].authdir << "\n";
            }
        }
    }
    process_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{server, "-n", "-d", "-c", config},
                                       Environment{}, ChildProcess::Output::kMerged);
    // Waits up to 500 times 10 ms, about 5 s, and stops early if the server exits. process_ is
    // kept after a failure, so log() can still show why.
    for (int i = 0; i < 500; ++i) {
        bool all = true;
        for (int port : ports_) all = all && listening(port);
        if (all) return true;
        if (!process_->running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
    return false;
}

Ser2net::~Ser2net() {
    // Waits out a pending killAfter() delay; destroying a joinable std::thread would end the
    // program.
    if (killer_.joinable()) killer_.join();
}

std::string Ser2net::url(size_t i) const {
    return std::string(lines_.at(i).rfc2217 ? "rfc2217" : "tcp") +
           (lines_.at(i).ssl.empty() ? "" : "+tls") +
           "://127.0.0.1:" + std::to_string(ports_.at(i));
}

void Ser2net::kill() {
    if (process_) {
        process_->signal(SIGKILL);
        process_->stop();
    }
}

void Ser2net::killAfter(int ms) {
    // killer_ stays joinable until the destructor, so only the first effective call counts and
    // later ones do nothing.
    if (!process_ || !process_->running() || killer_.joinable()) return;
    killer_ = std::thread([target = process_->pid(), ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(target, SIGKILL);
    });
}

std::string Ser2net::log() const {
    return process_ ? process_->standardOutput() : std::string();
}

}  // namespace testsupport
