// The test PostgreSQL server.
#include "postgres_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "child_process.h"

namespace testsupport {

namespace {

// A loopback port free at the moment of asking.
int freePort() {
    // Binding port 0 lets the kernel choose. The socket is closed before the caller uses the
    // number, so another program may take it in between; a first start() tries again for that
    // reason.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port for PostgreSQL");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// The newest PostgreSQL's programs on a Debian host.
std::string findBinDir() {
    std::string best;
    std::error_code error;
    // With an error code a missing folder gives an empty loop instead of an exception, and the
    // message below reports it.
    for (const auto &entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string dir = entry.path().string() + "/bin";
        // Versions compare as numbers, so 16 beats 9, although "9" is the greater as text. `best`
        // ends in /bin, hence the parent's name.
        if (std::filesystem::exists(dir + "/initdb") &&
            (best.empty() ||
             std::stoi(entry.path().filename().string()) >
                 std::stoi(std::filesystem::path(best).parent_path().filename().string())))
            best = dir;
    }
    if (best.empty()) throw std::runtime_error("PostgreSQL's initdb is not installed");
    return best;
}

}  // namespace

PostgresServer::PostgresServer() : PostgresServer(Options{}) {}

PostgresServer::PostgresServer(const Options &options) : options_(options), binDir_(findBinDir()) {
    namespace fs = std::filesystem;
    fs::permissions(folder_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // As root, initdb runs as `postgres` and must create its data folder in here, so the scratch
    // folder changes owner first.
    if (::geteuid() == 0) {
        const passwd *owner = ::getpwnam("postgres");
        if (!owner) throw std::runtime_error("running as root, but there is no user postgres");
        if (::chown(folder_.path().c_str(), owner->pw_uid, owner->pw_gid) != 0)
            throw std::runtime_error("cannot hand " + folder_.path() + " to postgres");
    }
    // Trust authentication asks for no password, so url() carries none. --no-sync applies whatever
    // options_.fsync says; that setting takes effect in start().
    const RunResult init = run(asOwner({bin("initdb"), "-D", folder_.path("data"), "-U", "postgres",
                                        "--auth=trust", "-E", "UTF8", "--no-sync"}),
                               {}, std::chrono::seconds(120));
    if (init.status != 0) throw std::runtime_error("initdb failed: " + init.out + init.err);
    start();
}

PostgresServer::~PostgresServer() {
    // Immediate mode skips the clean shutdown, which a cluster about to be deleted does not need.
    // -w waits for the server to end before folder_ removes its files.
    if (running_)
        run(asOwner({bin("pg_ctl"), "-D", folder_.path("data"), "-m", "immediate", "-w", "stop"}),
            {}, std::chrono::seconds(60));
}

std::string PostgresServer::bin(const std::string &program) const {
    return binDir_ + "/" + program;
}

std::vector<std::string> PostgresServer::asOwner(std::vector<std::string> argv) const {
    // As root, {initdb, -D, DIR} becomes {runuser, -u, postgres, --, initdb, -D, DIR}; the --
    // keeps runuser from reading the program's options as its own.
    if (::geteuid() == 0) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return argv;
}

void PostgresServer::start() {
    // A first start takes another free port when one was taken meanwhile;
    // a start again keeps its port, as a server that comes back does.
    const bool again = port_ != 0;
    std::string lastError;
    for (int round = 0; round < (again ? 1 : 5); ++round) {
        if (!again) port_ = freePort();
        const std::string settings =
            "-p " + std::to_string(port_) + " -k " + folder_.path() +
            " -c listen_addresses=127.0.0.1 -c max_connections=" +
            std::to_string(options_.maxConnections) +
            " -c fsync=" + (options_.fsync ? "on" : "off") +
            (options_.fsync ? "" : " -c synchronous_commit=off -c full_page_writes=off");
        // pg_ctl gives up after 60 s, before run()'s 90 s, so a slow start ends in pg_ctl's own
        // message.
        const RunResult r =
            run(asOwner({bin("pg_ctl"), "-D", folder_.path("data"), "-l",
                         folder_.path("server.log"), "-o", settings, "-w", "-t", "60", "start"}),
                {}, std::chrono::seconds(90));
        if (r.status == 0) {
            running_ = true;
            return;
        }
        // The server's log is added because the cause, such as a taken port, stands there rather
        // than in pg_ctl's output.
        lastError = r.out + r.err + log();
    }
    throw std::runtime_error("pg_ctl start failed: " + lastError);
}

// port_ is kept for the next start(). After a failure running_ stays true, so the destructor still
// tries to stop the server.
void PostgresServer::stop() {
    const RunResult r = run(asOwner({bin("pg_ctl"), "-D", folder_.path("data"), "-m", "fast", "-w",
                                     "-t", "60", "stop"}),
                            {}, std::chrono::seconds(90));
    if (r.status != 0) throw std::runtime_error("pg_ctl stop failed: " + r.out + r.err);
    running_ = false;
}

std::string PostgresServer::log() const {
    return readText(folder_.path("server.log"));
}

std::string PostgresServer::url(const std::string &database) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::psql(const std::string &database, const std::string &sql) {
    // Connects over TCP, so it needs no asOwner() even as root. -X leaves out the user's psqlrc.
    // The output keeps its newline: SELECT 1 gives "1" and a line end.
    const RunResult r = run({bin("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                             url(database), "-c", sql},
                            {}, std::chrono::seconds(60));
    if (r.status != 0) throw std::runtime_error("psql failed: " + r.out + r.err);
    return r.out;
}

std::string PostgresServer::createDatabase(const std::string &name) {
    // Runs in the `postgres` database, which initdb makes. The quotes keep capitals in the name,
    // so that it matches the one in the URL; a name already in use throws.
    psql("postgres", "CREATE DATABASE \"" + name + "\"");
    return url(name);
}

}  // namespace testsupport
