// Error texts on Windows. The C runtime knows the classic errno values and
// says "Unknown error" for the network ones (ECONNREFUSED, ETIMEDOUT, ...):
// those get the texts Linux gives, so a message reads the same on both.
#include <winsock2.h>
// After winsock2.h:
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "common/error_text.h"
#include "common/windows_error.h"

namespace vtl {
namespace {

struct KnownText {
    int error;
    const char *text;
};

constexpr KnownText kNetworkTexts[] = {
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {ECONNABORTED, "Software caused connection abort"},
    {ETIMEDOUT, "Connection timed out"},
    {EHOSTUNREACH, "No route to host"},
    {ENETUNREACH, "Network is unreachable"},
    {ENETDOWN, "Network is down"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EINPROGRESS, "Operation now in progress"},
    {EWOULDBLOCK, "Resource temporarily unavailable"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {EOVERFLOW, "Value too large for defined data type"},
    {EPROTO, "Protocol error"},
    {ENOTSUP, "Operation not supported"},
};

struct Mapping {
    unsigned long code;
    int error;
};

constexpr Mapping kMappings[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_DEV_NOT_EXIST, ENODEV},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_BUSY, EBUSY},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NOT_SUPPORTED, ENOTSUP},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_OPERATION_ABORTED, EINTR},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_SEM_TIMEOUT, ETIMEDOUT},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAECONNRESET, ECONNRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETDOWN, ENETDOWN},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAEINTR, EINTR},
    {WSAEINVAL, EINVAL},
    {WSAEACCES, EACCES},
    {WSAENOBUFS, ENOMEM},
    {WSAEMFILE, EMFILE},
};

}  // namespace

std::string errorText(int error) {
    for (const KnownText &known : kNetworkTexts) {
        if (known.error == error) return known.text;
    }
    char buffer[128];
    if (strerror_s(buffer, sizeof buffer, error) != 0) return "error " + std::to_string(error);
    return buffer;
}

int errnoFromWindowsError(unsigned long code) {
    for (const Mapping &m : kMappings) {
        if (m.code == code) return m.error;
    }
    return EIO;
}

}  // namespace vtl
