#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/error_text.h"
#include "common/windows_error.h"
#include "port/com_port.h"

namespace vtl::link {
namespace {

using std::chrono::steady_clock;

// Milliseconds for a wait, rounded up so that a short wait still waits.
DWORD waitMs(steady_clock::duration left) {
    if (left <= steady_clock::duration::zero()) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    const long long ms = (us + 999) / 1000;
    return static_cast<DWORD>(std::min<long long>(ms, MAXDWORD - 1));
}

std::string speedFailure(const std::string &path, uint32_t baud) {
    return "cannot set " + std::to_string(baud) + " baud on " + path +
           ": the port's driver does not take this rate";
}

// Whether a read or write failed only because the driver's time-out ended
// it: Windows completes such a call with the bytes it moved, Wine with a
// time-out status.
bool endedByTimeOut(DWORD error) {
    return error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT || error == WAIT_TIMEOUT;
}

// The name of the claim on a COM port that the library's programs hold
// while they have it open: a named mutex per port, in the session's
// namespace ("vtl-port-COM5").
std::string claimName(const std::string &device) {
    std::string port = device.substr(device.find_last_of('\\') + 1);
    for (char &c : port) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "vtl-port-" + port;
}

// Whether another holder has the claim on `device` now.
bool claimedElsewhere(const std::string &device) {
    HANDLE other = OpenMutexA(SYNCHRONIZE, FALSE, claimName(device).c_str());
    if (other == nullptr) return false;
    CloseHandle(other);
    return true;
}

}  // namespace

struct ComPort::Handles {
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;  // manual-reset, for the overlapped calls
    HANDLE claim = nullptr;  // this program's claim on the port (claimName)

    // Runs one overlapped call started by `start` (ReadFile or WriteFile)
    // and waits for it up to `wait` ms; a call still running then is
    // cancelled. Returns the bytes moved; `error` is set on failure.
    DWORD run(DWORD wait, int &error, bool &timedOut, auto start) {
        OVERLAPPED o{};
        o.hEvent = event;
        ResetEvent(event);
        DWORD moved = 0;
        timedOut = false;
        if (start(&o)) {
            GetOverlappedResult(port, &o, &moved, FALSE);
            return moved;
        }
        if (const DWORD e = GetLastError(); e != ERROR_IO_PENDING) {
            if (endedByTimeOut(e))
                timedOut = true;
            else
                error = errnoFromWindowsError(e);
            return 0;
        }
        if (WaitForSingleObject(event, wait) != WAIT_OBJECT_0) {
            CancelIoEx(port, &o);
            timedOut = true;
        }
        if (!GetOverlappedResult(port, &o, &moved, TRUE)) {
            const DWORD e = GetLastError();
            if (endedByTimeOut(e))
                timedOut = true;
            else if (e != ERROR_OPERATION_ABORTED)
                error = errnoFromWindowsError(e);
        }
        return moved;
    }
};

std::string comDevicePath(const std::string &path) {
    if (path.size() > 3 && (path[0] == 'C' || path[0] == 'c') &&
        (path[1] == 'O' || path[1] == 'o') && (path[2] == 'M' || path[2] == 'm') &&
        std::all_of(path.begin() + 3, path.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return "\\\\.\\COM" + path.substr(3);
    }
    return path;
}

std::string openFailure(int error, BusyText busy) {
    switch (error) {
        case ENOENT:
        case ENODEV:
            return "missing";
        case EACCES:  // Windows' answer for a COM port that is open elsewhere
        case EBUSY:
            return busy == BusyText::kExplained ? "busy (another program or worker has it open)"
                                                : "busy";
        case ENOTTY:
            return "not a serial port";
        default:
            return vtl::errorText(error);
    }
}

std::vector<std::string> portPaths(int port) {
    const std::string n = std::to_string(port);
    if (const char *env = std::getenv(("VTL_PORT_" + n).c_str()); env != nullptr && *env != '\0') {
        return {env};
    }
    return {"\\\\.\\COM" + n};
}

std::string comPortProblem(const std::string &path, BusyText busy) {
    const std::string device = comDevicePath(path);
    if (claimedElsewhere(device)) return openFailure(EBUSY, busy);
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return openFailure(errnoFromWindowsError(GetLastError()), busy);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const bool serial = GetCommState(h, &dcb) != 0;
    CloseHandle(h);
    return serial ? std::string() : openFailure(ENOTTY, busy);
}

std::unique_ptr<SerialPort> makeLocalPort() {
    return std::make_unique<ComPort>();
}

ComPort::ComPort() : handles_(std::make_unique<Handles>()) {}

ComPort::~ComPort() {
    close();
}

Status ComPort::open(const std::string &path, uint32_t baud) {
    close();
    const std::string device = comDevicePath(path);
    // Windows itself gives a COM port to one handle at a time; the claim
    // also keeps the library's programs apart where it does not (Wine
    // opens a COM port as often as asked).
    HANDLE claim = CreateMutexA(nullptr, FALSE, claimName(device).c_str());
    if (claim != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(claim);
        return Status::failure(openFailure(EBUSY));
    }
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const int e = errnoFromWindowsError(GetLastError());
        if (claim != nullptr) CloseHandle(claim);
        return Status::failure(openFailure(e));
    }
    handles_->claim = claim;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        CloseHandle(h);
        return Status::failure(openFailure(ENOTTY));
    }
    // Raw 8N1, no flow control of either kind, DTR and RTS up.
    dcb.BaudRate = baud;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.Parity = NOPARITY;
    dcb.ByteSize = 8;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        CloseHandle(h);
        return Status::failure(speedFailure(path, baud));
    }
    handles_->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (handles_->event == nullptr) {
        const int e = errnoFromWindowsError(GetLastError());
        CloseHandle(h);
        return Status::failure(openFailure(e));
    }
    handles_->port = h;
    path_ = path;
    readWait_ = ~0ul;
    // Writes are bounded by the overlapped wait alone.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    SetCommTimeouts(h, &t);
    readWait_ = 0;
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    return {};
}

void ComPort::close() {
    if (handles_->port != INVALID_HANDLE_VALUE) {
        CloseHandle(handles_->port);
        handles_->port = INVALID_HANDLE_VALUE;
    }
    if (handles_->event != nullptr) {
        CloseHandle(handles_->event);
        handles_->event = nullptr;
    }
    if (handles_->claim != nullptr) {
        CloseHandle(handles_->claim);
        handles_->claim = nullptr;
    }
}

// The driver's read time-out: 0 returns at once with what has arrived
// (an interval time-out of "any"); N waits up to N ms in all for the bytes
// asked.
bool ComPort::setReadWait(unsigned long milliseconds) {
    if (milliseconds == readWait_) return true;
    COMMTIMEOUTS t{};
    if (milliseconds == 0) {
        t.ReadIntervalTimeout = MAXDWORD;
    } else {
        t.ReadTotalTimeoutConstant = milliseconds;
    }
    if (!SetCommTimeouts(handles_->port, &t)) return false;
    readWait_ = milliseconds;
    return true;
}

IoResult ComPort::readExact(uint8_t *data, size_t n, std::chrono::microseconds timeout) {
    return readSome(data, n, n, timeout);
}

// Takes what the driver holds already, then, while fewer than `least` bytes
// have come, waits in the driver for the rest (all of it, or the time-out),
// and takes what else arrived meanwhile.
IoResult ComPort::readSome(uint8_t *data, size_t least, size_t most,
                           std::chrono::microseconds timeout) {
    if (handles_->port == INVALID_HANDLE_VALUE) return {IoStatus::kError, 0, EBADF};
    IoResult result;
    const auto deadline = steady_clock::now() + timeout;
    auto readFor = [&](size_t want, DWORD ms, bool &timedOut) {
        int error = 0;
        const DWORD asked = static_cast<DWORD>(std::min<size_t>(want, 1u << 20));
        if (!setReadWait(ms)) return EIO;
        const DWORD got = handles_->run(ms + 1000, error, timedOut, [&](OVERLAPPED *o) {
            return ReadFile(handles_->port, data + result.count, asked, nullptr, o);
        });
        result.count += got;
        if (got < asked && ms > 0) timedOut = true;
        return error;
    };
    for (bool waited = false;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handles_->port, &errors, &status)) {
            return {IoStatus::kError, result.count, errnoFromWindowsError(GetLastError())};
        }
        const size_t queued = std::min<size_t>(status.cbInQue, most - result.count);
        bool timedOut = false;
        if (queued > 0) {
            if (const int e = readFor(queued, 0, timedOut); e != 0)
                return {IoStatus::kError, result.count, e};
        }
        if (result.count >= least) return result;
        const DWORD ms = waitMs(deadline - steady_clock::now());
        if (ms == 0 || waited) {
            result.status = IoStatus::kTimeout;
            return result;
        }
        if (const int e = readFor(least - result.count, ms, timedOut); e != 0)
            return {IoStatus::kError, result.count, e};
        // The rest came, or the time ran out: one more look for what else
        // arrived, then done.
        waited = timedOut;
        if (result.count >= least && result.count == most) return result;
    }
}

IoResult ComPort::write(const uint8_t *data, size_t n, std::chrono::microseconds timeout) {
    if (handles_->port == INVALID_HANDLE_VALUE) return {IoStatus::kError, 0, EBADF};
    IoResult result;
    const auto deadline = steady_clock::now() + timeout;
    while (result.count < n) {
        int error = 0;
        bool timedOut = false;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(n - result.count, 1u << 20));
        const DWORD put = handles_->run(
            waitMs(deadline - steady_clock::now()), error, timedOut, [&](OVERLAPPED *o) {
                return WriteFile(handles_->port, data + result.count, want, nullptr, o);
            });
        result.count += put;
        if (error != 0) return {IoStatus::kError, result.count, error};
        if (result.count < n && (timedOut || steady_clock::now() >= deadline)) {
            result.status = IoStatus::kTimeout;
            return result;
        }
    }
    return result;
}

void ComPort::flush() {
    if (handles_->port != INVALID_HANDLE_VALUE) {
        PurgeComm(handles_->port, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    }
}

Status ComPort::setSpeed(uint32_t baud) {
    if (handles_->port == INVALID_HANDLE_VALUE) return Status::failure("port is closed");
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handles_->port, &dcb)) return Status::failure(speedFailure(path_, baud));
    const DWORD old = dcb.BaudRate;
    dcb.BaudRate = baud;
    if (!SetCommState(handles_->port, &dcb)) {
        dcb.BaudRate = old;
        SetCommState(handles_->port, &dcb);
        return Status::failure(speedFailure(path_, baud));
    }
    return {};
}

}  // namespace vtl::link
