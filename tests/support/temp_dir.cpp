#include "temp_dir.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir(const std::string &prefix) {
    // A random name, made with create_directory, which fails on a name that
    // exists: the folder is this object's alone, as mkdtemp's would be, on
    // every system (the Windows tests share this file).
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + "-";
        for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec)) {
            path_ = (base / name).string();
            return;
        }
        if (ec) {
            throw std::runtime_error("cannot make a folder in " + base.string() + ": " +
                                     ec.message());
        }
    }
    throw std::runtime_error("cannot make a folder in " + base.string() + ": no free name");
}

TempDir::~TempDir() {
    std::error_code ignored;  // a destructor must not throw; a leftover folder is harmless
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, because buffered bytes may fail to reach the disk only at this
    // flush.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file);
    return file;
}

std::vector<uint8_t> readFile(const std::string &path) {
    // A file that cannot be opened gives an empty result, just as an empty file does; readText()
    // behaves the same.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testsupport
