// Opening a file the station writes (records, serial journal, unit logs)
// only when it is a regular file: a FIFO, a terminal or a device in its
// place is refused at once instead of holding the open (or every write)
// for ever.
//
// Thread-safety: a plain function.
#pragma once

#include <string>

namespace vtlrecord {

// open(2) of `path` with `flags` (O_CLOEXEC added; O_CREAT creates it with
// `mode`), refused unless it is a regular file. The descriptor (blocking,
// the caller's to close), or -1 with `error` set.
int openRegularFile(const std::string &path, int flags, int mode, std::string &error);

}  // namespace vtlrecord
