/*
 * Starts QEMU as a child process with its board halted, and drives it through a pipe for its
 * output and two Unix sockets, one for the serial line and one for QMP. The constructor returns
 * only after both sockets are connected and QMP has answered its first command, so resume() can
 * follow at once. pid_ tells the other methods where the child stands: positive until it has been
 * reaped, -1 afterwards. exited() checks without blocking and reaps, and stop() is built on it.
 */
#include "qemu_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/error_text.h"

namespace qemudev {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Applies separately to the wait for the sockets, to the greeting and to each command's answer, so
// the constructor may take about 15 s before it gives up.
constexpr milliseconds kConnectTimeout{5000};
constexpr milliseconds kQuitGrace{2000};

std::string errnoText(const std::string &what) {
    return what + ": " + vtl::errorText(errno);
}

int connectUnix(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and the "- 1" keep the path terminated. The constructor's paths are short:
    // "/tmp/vtl-qemu-XXXXXX/uart0" has 26 characters.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from a blocking descriptor until `text` arrives or time runs out.
bool readUntil(int fd, const std::string &text, std::string &seen, milliseconds timeout) {
    const auto end = steady_clock::now() + timeout;
    char buffer[4096];
    // Searches all that was read so far, so a text split over two reads is still found. What
    // follows the text in the same read stays in `seen`.
    while (seen.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(end - steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the deadline check: interrupted after
        // 1200 of 5000 ms, the next poll waits at most 3800.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

QemuProcess::QemuProcess(const QemuOptions &options) {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/vtl-qemu-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error(errnoText("cannot make a folder"));
    folder_ = pattern;
    const std::string serialPath = folder_ + "/uart0";
    const std::string monitorPath = folder_ + "/qmp";

    int pipeFds[2];
    // Close-on-exec removes the child's original pipe ends at exec, while the dup2 copies on 1 and
    // 2 survive. Once the parent has closed its write end too, the pipe can reach end of file when
    // QEMU ends.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("cannot make a pipe"));
    output_ = devsim::UniqueFd(pipeFds[0]);
    // The order of the two -serial options matters: the first is UART0, the second UART1. wait=off
    // lets QEMU start without a client, and -S holds the board until "cont".
    const std::vector<std::string> words{options.qemu,
                                         "-M",
                                         "sifive_u,serial=" + std::to_string(options.serial),
                                         "-smp",
                                         "2",  // one hart is refused; the firmware parks the other
                                         "-display",
                                         "none",
                                         "-monitor",
                                         "none",
                                         "-no-reboot",
                                         "-serial",
                                         "unix:" + serialPath + ",server=on,wait=off",
                                         "-serial",
                                         "stdio",
                                         "-bios",
                                         options.firmware,
                                         "-drive",
                                         "if=mtd,format=raw,file=" + options.flash,
                                         "-qmp",
                                         "unix:" + monitorPath + ",server=on,wait=off",
                                         "-S"};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(errnoText("cannot start QEMU"));
    if (pid_ == 0) {
        // QEMU goes when the launcher goes, however it ends, and only then:
        // a Ctrl-C at the terminal is the launcher's to handle.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the launcher died before prctl took effect, no death signal would come, so the child
        // checks its parent and leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        // UART1 is on stdio, and a read from the terminal by this background process group would
        // stop QEMU with SIGTTIN.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        std::vector<char *> argv;
        for (const auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // stderr is the pipe by now, so this text ends up in the constructor's exception, after
        // "QEMU exited with status 127".
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(pipeFds[1]);

    // The sockets exist once QEMU has set its machine up.
    const auto end = steady_clock::now() + kConnectTimeout;
    while (serial_.get() < 0 || monitor_.get() < 0) {
        std::string status;
        if (exited(status)) {
            std::string said;
            // The blank line is only a stop mark; the result is ignored, and whatever arrived by
            // end of file or within 100 ms is used.
            readUntil(output_.get(), "\n\n", said, milliseconds(100));
            while (!said.empty() && said.back() == '\n') said.pop_back();
            throw std::runtime_error("QEMU " + status + (said.empty() ? "" : ": " + said));
        }
        if (steady_clock::now() > end)
            throw std::runtime_error("QEMU did not open its sockets in time");
        if (serial_.get() < 0) serial_ = devsim::UniqueFd(connectUnix(serialPath));
        if (monitor_.get() < 0) monitor_ = devsim::UniqueFd(connectUnix(monitorPath));
        if (serial_.get() < 0 || monitor_.get() < 0) std::this_thread::sleep_for(milliseconds(20));
    }
    // QMP greets first and accepts other commands only after qmp_capabilities, so both steps must
    // come before resume().
    std::string greeting;
    if (!readUntil(monitor_.get(), "\n", greeting, kConnectTimeout))
        throw std::runtime_error("QEMU's monitor does not answer");
    command(R"({"execute":"qmp_capabilities"})");
}

QemuProcess::~QemuProcess() {
    stop();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// Returns everything read up to and including the "return" reply, which may contain events that
// came before it.
std::string QemuProcess::command(const std::string &json) {
    const std::string line = json + "\n";
    if (::write(monitor_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error(errnoText("cannot talk to QEMU's monitor"));
    std::string answer;
    if (!readUntil(monitor_.get(), "\"return\"", answer, kConnectTimeout))
        throw std::runtime_error("QEMU's monitor refused " + json + ": " + answer);
    return answer;
}

void QemuProcess::resume() {
    command(R"({"execute":"cont"})");
}

// `status` is written only by the call that reaps the child, for example "ended by signal 9";
// later calls return true and leave it alone. Clearing pid_ keeps stop() from signalling a process
// id that the system may have reused.
bool QemuProcess::exited(std::string &status) {
    if (pid_ < 0) return true;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
    pid_ = -1;
    status = WIFEXITED(wstatus) ? "exited with status " + std::to_string(WEXITSTATUS(wstatus))
                                : "ended by signal " + std::to_string(WTERMSIG(wstatus));
    return true;
}

// Does nothing once the child is reaped, so the destructor may call it after an explicit stop().
void QemuProcess::stop() {
    if (pid_ < 0) return;
    const std::string quit = "{\"execute\":\"quit\"}\n";
    // A failed write needs no handling, since the loop below kills QEMU when the grace period is
    // over.
    if (monitor_.get() >= 0) (void)!::write(monitor_.get(), quit.data(), quit.size());
    const auto end = steady_clock::now() + kQuitGrace;
    std::string status;
    while (!exited(status)) {
        if (steady_clock::now() > end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

}  // namespace qemudev
