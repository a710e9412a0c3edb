// A file of the tool: the image or data file of a command. RAII: the
// descriptor is closed when the object goes (or by close()).
//
// openForReading takes a shared advisory lock, so that a tool run that writes
// the file (createForWriting takes an exclusive one) cannot change it while it
// is being programmed; other readers, such as a second worker on the same
// image, are welcome. Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vtlflash {

// What tells one version of a file from another without reading it: the
// file itself (device, inode), its length and its change times. Any write,
// truncation or replacement (a rename over the path) changes it; the change
// time cannot be set back by the file's writer.
struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp &other) const;
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
};

// The stamp of what `path` names now; empty when it cannot be taken.
std::optional<FileStamp> stampOf(const std::string &path);

class File {
  public:
    File() = default;
    ~File();
    File(File &&other) noexcept;
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Only regular files are opened; anything else (a directory, a FIFO, a
    // device) is refused without blocking. On failure the object is closed
    // and error() tells why.
    static File openForReading(const std::string &path);
    // Opens or creates the file for writing, keeping what it holds until
    // truncate() is called, so a run that fails before it has data leaves
    // an existing file as it was.
    static File createForWriting(const std::string &path);

    bool isOpen() const { return fd_ >= 0; }
    bool isRegular() const;
    // The length of the file, or 0 when it cannot be taken.
    uint64_t length() const;
    bool seek(uint64_t offset);
    // Reads up to `count` bytes, retrying short reads until end of file.
    // Returns the bytes read, or -1 on an I/O error.
    long readSome(void *buffer, size_t count);
    // Reads exactly `count` bytes; false on end of file or error (error() tells).
    bool readExact(void *buffer, size_t count);
    // Reads exactly `count` bytes at `offset` without moving the position;
    // false on end of file or error.
    bool readAt(uint64_t offset, void *buffer, size_t count);
    // The open file's stamp; empty when it cannot be taken.
    std::optional<FileStamp> stamp() const;
    // Reads the whole file into `bytes` (at most `maxBytes`), from one
    // version of it: false when the file changed while it was read, is
    // larger than `maxBytes`, or a read failed (error() tells).
    bool readWhole(std::vector<uint8_t> &bytes, uint64_t maxBytes);
    // Writes all `count` bytes; false on error (error() tells).
    bool writeAll(const void *buffer, size_t count);
    // Empties the file and moves the position to its start.
    bool truncate();
    // Closes; false when the close reported an error (a late write error).
    bool close();
    const std::string &error() const { return error_; }

  private:
    // The text of the system's last error (errno, or the last Win32 error).
    std::string systemError() const;

    int fd_ = -1;
    std::string error_;
};

// The text of an errno value (strerror's, but safe from any thread).
std::string errorText(int error);

}  // namespace vtlflash
