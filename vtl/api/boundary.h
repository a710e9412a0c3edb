// The edge between the C interface and the C++ inside the library.
//
// guarded() runs the body of one VTL_* function and turns any exception
// (out of memory above all) into the function's failure value and a message
// for the handle, so no exception ever reaches a C caller. Setting that
// message may itself run out of memory; it is then left as it was.
//
// Safe from any thread.
#pragma once

#include <exception>
#include <new>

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

}  // namespace vtl::api
