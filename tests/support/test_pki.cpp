/*
 * Runs the openssl command to build a throw-away CA and to have it sign leaf certificates. The
 * constructor lays down the files in which `openssl ca` keeps its state and makes the self-signed
 * root; issue() then makes a key and a request and signs the request against those files. The
 * first failure stays in error_ and turns later commands into no-ops, so a caller can make several
 * calls and check ok() once. fingerprint() runs openssl itself and reports failure by an empty
 * string, leaving error_ alone.
 */
#include "test_pki.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"

namespace testsupport {

// Searches PATH in order, with /usr/bin and /bin appended as a fallback for a bare environment.
// Empty entries, which a shell takes as the current folder, are skipped.
std::string TestPki::program() {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/bin:/bin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/openssl";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The recorded text starts with the command line, so error_ is non-empty even when the program
// printed nothing.
bool TestPki::command(const std::vector<std::string> &args) {
    if (!error_.empty()) return false;
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run(argv);
    if (r.status != 0) {
        error_ = "openssl";
        for (const auto &a : args) error_ += " " + a;
        error_ += ":\n" + r.out + r.err;
        return false;
    }
    return true;
}

TestPki::TestPki(const std::string &dir, const std::string &name) : dir_(dir) {
    if (program().empty()) {
        error_ = "the openssl command is not installed";
        return;
    }
    std::filesystem::create_directories(dir_ + "/issued");
    caCert_ = dir_ + "/ca.pem";
    caKey_ = dir_ + "/ca.key";
    {
        // `openssl ca` needs its database file to exist, even if empty. The serial is read as hex,
        // so the first certificate gets 0x1000.
        std::ofstream(dir_ + "/index.txt");
        std::ofstream(dir_ + "/serial") << "1000\n";
        // `openssl ca` rather than `x509 -req`: it sets any validity window,
        // which an expired certificate needs.
        std::ofstream(dir_ + "/ca.cnf") << "[ca]\ndefault_ca = test\n[test]\n"
                                        << "database = " << dir_ << "/index.txt\n"
                                        << "new_certs_dir = " << dir_ << "/issued\n"
                                        << "serial = " << dir_ << "/serial\n"
                                        << "default_md = sha256\npolicy = any\n"
                                        << "unique_subject = no\n[any]\ncommonName = supplied\n";
    }
    command({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", caKey_, "-out", caCert_, "-days", "30", "-subj", "/CN=" + name, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    ::chmod(caKey_.c_str(), 0600);
}

TestPki::Issued TestPki::issue(const std::string &file, const std::string &cn,
                               const std::vector<std::string> &altNames, Use use, bool expired) {
    // The paths are filled in before anything runs and returned even on failure, so check ok()
    // before using them.
    Issued out{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
    const std::string csr = dir_ + "/" + file + ".csr";
    const std::string ext = dir_ + "/" + file + ".ext";
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream e(ext);
        e << "basicConstraints=CA:FALSE\n"
          << "extendedKeyUsage=" << (use == Use::kServer ? "serverAuth" : "clientAuth") << "\n";
        if (!altNames.empty()) {
            e << "subjectAltName=";
            for (size_t i = 0; i < altNames.size(); ++i) e << (i ? "," : "") << altNames[i];
            e << "\n";
        }
    }
    command({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             out.key, "-out", csr, "-subj", "/CN=" + cn});
    ::chmod(out.key.c_str(), 0600);
    // -batch signs without asking for confirmation; -notext keeps the output to the PEM block.
    std::vector<std::string> sign{
        "ca",  "-batch", "-config", dir_ + "/ca.cnf", "-cert",    caCert_, "-keyfile", caKey_,
        "-in", csr,      "-out",    out.cert,         "-extfile", ext,     "-notext"};
    if (expired) {
        sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
    } else {
        sign.insert(sign.end(), {"-days", "30"});
    }
    command(sign);
    return out;
}

std::string TestPki::fingerprint(const std::string &cert) {
    const RunResult r = run({program(), "x509", "-noout", "-fingerprint", "-sha256", "-in", cert});
    // The line reads "<label>=AB:CD:...", so the value starts after the first '='.
    const size_t eq = r.out.find('=');
    if (r.status != 0 || eq == std::string::npos) return {};
    std::string text = r.out.substr(eq + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace testsupport
