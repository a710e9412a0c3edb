// Windows' error codes (GetLastError, WSAGetLastError) as the errno values
// that the rest of the library speaks, so that a failure reads the same on
// Windows as on Linux ("missing", "busy", "connection refused"). Only the
// Windows build has it (error_text_win32.cpp). Thread-safety: pure.
#pragma once

namespace vtl {

// The errno value closest to `code`; EIO for one without a counterpart.
int errnoFromWindowsError(unsigned long code);

}  // namespace vtl
