// A real PostgreSQL server for tests and benchmarks: a new cluster made by
// initdb in a scratch folder, started by pg_ctl on a free loopback port with
// its socket in that folder, stopped (and the folder removed) when the
// object goes. When the tests run as root the server runs as the
// `postgres` user (PostgreSQL refuses root), through runuser.
//
// Ownership: owns the cluster's folder and the server process. Thread-safety:
// one thread uses the object; the server takes connections from any.
#pragma once

#include <string>

#include "temp_dir.h"

namespace testsupport {

class PostgresServer {
  public:
    struct Options {
        // Commits wait for the disk (true), as in production; tests that
        // only need the server's behaviour leave it off for speed.
        bool fsync = false;
        int maxConnections = 100;
    };
    // Makes the cluster and starts the server. Throws std::runtime_error
    // with initdb's or pg_ctl's words when it cannot.
    PostgresServer();
    explicit PostgresServer(const Options &options);
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    int port() const { return port_; }
    // postgresql://postgres@127.0.0.1:PORT/NAME
    std::string url(const std::string &database = "postgres") const;
    // Makes a database of its own for a test; its URL.
    std::string createDatabase(const std::string &name);
    // Runs SQL through psql on `database`; what it printed (unaligned, tuples
    // only). Throws std::runtime_error when psql fails.
    std::string psql(const std::string &database, const std::string &sql);

    // Stops the server (fast: connections are cut) and starts it again on
    // the same port, for tests of a server that goes away.
    void stop();
    void start();
    bool running() const { return running_; }
    // The server's log so far.
    std::string log() const;

  private:
    std::string bin(const std::string &program) const;
    // argv run as the cluster's owner.
    std::vector<std::string> asOwner(std::vector<std::string> argv) const;

    Options options_;
    TempDir folder_{"vtl-postgres"};
    std::string binDir_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace testsupport
