// The records file: one JSON object per line, appended, each line on disk
// (fsync) before append() returns, so a record survives a crash or power
// loss the moment it is reported as written.
//
// Ownership: a RecordWriter owns its descriptor (closed when it goes).
// Thread-safety: append() may be called from several threads at once; each
// record is written with one write() of a whole line under a lock, so lines
// never interleave, also with other processes appending (O_APPEND).
#pragma once

#include <mutex>
#include <string>

#include "unit_record.h"

namespace vtlrecord {

class RecordWriter {
  public:
    RecordWriter() = default;
    ~RecordWriter();
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    // Opens (creating it, mode 0644) `path` for appending. False with
    // error() set when it cannot be opened.
    bool open(const std::string &path);
    bool isOpen() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }

    // Appends the record as one line and flushes it to disk. False with
    // error() set when the write or the flush failed.
    bool append(const UnitRecord &record);
    std::string error() const;

  private:
    int fd_ = -1;
    std::string path_;
    mutable std::mutex mutex_;
    std::string error_;
};

}  // namespace vtlrecord
