// Certificates for TLS tests, made at test time by the `openssl` command
// (never kept in the repository): a CA, and certificates it signs for
// servers and clients, with EC P-256 keys.
//
// A TestPki makes its CA in a folder that the caller owns (it must outlive
// the object); every file it writes stays there. Private keys are written
// with mode 0600. Not thread-safe.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TestPki {
  public:
    // The path of the openssl program, or empty when it is not installed.
    static std::string program();

    // Makes a CA named `name` ("CN=<name>") in `dir` (created when missing).
    TestPki(const std::string &dir, const std::string &name);

    bool ok() const { return error_.empty(); }
    // What went wrong when !ok(): the failing command's output.
    const std::string &error() const { return error_; }
    const std::string &caCert() const { return caCert_; }

    struct Issued {
        std::string cert;  // PEM
        std::string key;   // PEM, mode 0600
    };
    enum class Use { kServer, kClient };
    // A certificate for common name `cn` with the subject alternative names
    // `altNames` ("DNS:localhost", "IP:127.0.0.1"); valid for 30 days from
    // now, or, when `expired`, through January 2020 only. Files
    // <file>.pem and <file>.key in the folder.
    Issued issue(const std::string &file, const std::string &cn,
                 const std::vector<std::string> &altNames, Use use, bool expired = false);
    // The certificate's SHA-256 fingerprint as `openssl x509 -fingerprint`
    // prints it (AB:CD:...).
    std::string fingerprint(const std::string &cert);

  private:
    bool command(const std::vector<std::string> &args);

    std::string dir_;
    std::string caCert_;
    std::string caKey_;
    std::string error_;
};

}  // namespace testsupport
