// Scratch folders for tests and benchmarks.
//
// A TempDir is a fresh folder under the system's temporary directory ($TMPDIR,
// else /tmp), made when the object is and removed with everything in it when
// the object goes: the object owns the folder for its whole lifetime, and
// nothing else should remove it. It cannot be copied or moved, so exactly one
// object owns each folder. The constructor throws std::runtime_error when the
// folder cannot be made. Not thread-safe: threads may use the paths, but only
// the owner writes through the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
  public:
    // `prefix` starts the folder's name, so a folder left by a killed test
    // shows which test made it.
    explicit TempDir(const std::string &prefix = "vtl-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string path(const std::string &name) const { return path_ + "/" + name; }
    std::filesystem::path operator/(const std::string &name) const {
        return std::filesystem::path(path_) / name;
    }

    // Writes `bytes` to the file `name` in the folder (replacing it); its
    // path. Throws std::runtime_error when the file cannot be written.
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) const;

  private:
    std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::vector<uint8_t> readFile(const std::string &path);
// The same as text.
std::string readText(const std::string &path);

}  // namespace testsupport
