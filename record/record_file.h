// The records file's system calls (record_file_posix.cpp,
// record_file_win32.cpp): opened for appending, each line written whole at
// the end (also with other processes appending) and on the disk before the
// call returns. Errors are errno values. Thread-safety: plain system calls;
// the RecordWriter serialises its own.
#pragma once

#include <string>

namespace vtlrecord {

// Opens (creating it) `path` for appending into `fd`; 0 or errno.
int openRecordFile(const std::string &path, int &fd);
// Appends `line` in one write and flushes it to the disk; 0 or errno.
int appendRecordLine(int fd, const std::string &line);
// Closes `fd` when it is open and sets it to -1.
void closeRecordFile(int &fd);
std::string recordErrorText(int error);
// The name of this machine, for a record's host field ("" when unknown).
std::string hostName();

}  // namespace vtlrecord
