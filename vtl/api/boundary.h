// The edge between the C interface and the C++ inside the library.
//
// guarded() runs the body of one VTL_* function and turns any exception
// (out of memory above all) into the function's failure value and a message
// for the handle, so no exception ever reaches a C caller. Setting that
// message may itself run out of memory; it is then left as it was.
//
// withHandle() and releaseHandle() are the one way a VTL_* function finds
// the object its handle names: of the kind it works on, or a failure with
// that kind's message for -1.
//
// Safe from any thread.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "common/handles.h"

namespace vtl::api {

inline void noteFailure(int handle, const char *operation, const char *why) noexcept {
    try {
        vtl::setMessagef(handle, "%s: %s", operation, why);
    } catch (...) {
    }
}

template <typename T, typename Body>
T guarded(int handle, const char *operation, T failure, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        noteFailure(handle, operation, "out of memory");
    } catch (const std::exception &e) {
        noteFailure(handle, operation, e.what());
    } catch (...) {
        noteFailure(handle, operation, "internal error");
    }
    return failure;
}

// What a function says when its handle names no object of its kind:
// "<operation>: <before><handle><after>". The texts of device links and
// parsers differ and both are part of the interface.
struct HandleKind {
    const char *before;
    const char *after;
    // A lookup of -1 (what a failed open returns) fails without a message,
    // so the failed open's message stays in view. Releases of -1 always do.
    bool quietForMinusOne;
};
inline constexpr HandleKind kDeviceLinkHandle{"handle ", " is not an open device link", true};
inline constexpr HandleKind kParserHandle{"", " is not a parser handle", false};

inline void noteUnknownHandle(int handle, const char *operation, const HandleKind &kind) {
    vtl::setMessage(
        -1, std::string(operation) + ": " + kind.before + std::to_string(handle) + kind.after);
}

// Runs `body(hold)` in guarded() with the handle's object of type T held
// under its lock (hold.object, hold.entry); `otherwise`, with the kind's
// message, when the handle names no T.
template <typename T, typename R, typename Body>
R withHandle(int handle, const char *operation, const HandleKind &kind, R otherwise, Body body) {
    return guarded(handle, operation, otherwise, [&]() -> R {
        const auto hold = vtl::handles().hold<T>(handle);
        if (!hold.object) {
            if (handle != -1 || !kind.quietForMinusOne) noteUnknownHandle(handle, operation, kind);
            return otherwise;
        }
        return body(hold);
    });
}

// Releases the handle's object of type T: true, or false with the kind's
// message when the handle names none.
template <typename T>
bool releaseHandle(int handle, const char *operation, const HandleKind &kind) {
    if (vtl::handles().release<T>(handle)) return true;
    if (handle != -1) noteUnknownHandle(handle, operation, kind);
    return false;
}

}  // namespace vtl::api
