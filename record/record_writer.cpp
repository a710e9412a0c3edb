// The records file writer.
#include "record_writer.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "record_file.h"

namespace vtlrecord {

namespace {}  // namespace

RecordWriter::~RecordWriter() {
    closeRecordFile(fd_);
}

bool RecordWriter::open(const std::string &path) {
    std::lock_guard lock(mutex_);
    // A second open() gives up the file held before, even when the new one then cannot be opened.
    closeRecordFile(fd_);
    path_ = path;
    if (const int e = openRecordFile(path, fd_); e != 0) {
        error_ = path + ": " + recordErrorText(e);
        return false;
    }
    return true;
}

bool RecordWriter::append(const UnitRecord &record) {
    // Built before the lock, so threads queue only for the write. dump() escapes line breaks
    // inside strings, which leaves the newline added here as the only one.
    const std::string line = toJson(record).dump() + "\n";
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        error_ = "the records file is not open";
        return false;
    }
    if (const int e = appendRecordLine(fd_, line); e != 0) {
        error_ = path_ + ": " + recordErrorText(e);
        return false;
    }
    return true;
}

std::string RecordWriter::error() const {
    // Copied under the lock, as an append() on another thread may be replacing the text.
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace vtlrecord
