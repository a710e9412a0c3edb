// Bounded random access to the bytes an image is read from: a file (read
// with pread, never mapped) or a memory buffer (a flash picture, a fuzz
// input). Every read names its range and fails when the range leaves the
// source, so no reader can run past the end.
//
// Ownership: FileSource owns its descriptor (closed on destruction);
// MemorySource borrows its buffer, which must outlive it. A source is
// read-only after construction and may be read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"

namespace vtl::image {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Fills `out` with [position, position + length); false when the range
    // leaves the source or the read fails.
    virtual bool read(uint64_t position, void *out, size_t length) const = 0;
};

class MemorySource final : public ByteSource {
  public:
    MemorySource(const uint8_t *data, uint64_t size) : data_(data), size_(data ? size : 0) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t position, void *out, size_t length) const override;

  private:
    const uint8_t *data_;
    uint64_t size_;
};

class FileSource final : public ByteSource {
  public:
    // Opens a regular file for reading into `source`. Fails when it cannot
    // be opened, is not a regular file, or is larger than `maxSize` (checked
    // before anything is read).
    static Status open(const std::string &path, uint64_t maxSize,
                       std::unique_ptr<FileSource> &source);
    ~FileSource() override;
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    uint64_t size() const override { return size_; }
    bool read(uint64_t position, void *out, size_t length) const override;

    // The whole file in one version: fails when it cannot be read or
    // changed (length, times) while it was read.
    Status readWhole(std::vector<uint8_t> &bytes) const;

  private:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    uint64_t size_;
};

// CRC-32 of [position, position + length) of `source`, read in 64 KiB
// pieces. False when the range leaves the source.
bool crcOfRange(const ByteSource &source, uint64_t position, uint64_t length, uint32_t &crc);

}  // namespace vtl::image
