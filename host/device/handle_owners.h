// Owners of the two kinds of library handle the tool holds: a device link
// and a parser instance. Each hands its handle back to the library exactly
// once: at release(), or when the owner goes.
//
// The library expects every open to be answered by a release, a failed one
// too: a link or parser whose open returned -1 is still released with -1.
// So an owner holds whatever its open returned, -1 included; only an empty
// owner (default-constructed or moved from) releases nothing.
//
// The tool's teardowns release in a fixed order with console lines between
// the steps, so they call release() where that order puts it; the
// destructors are the safety net for every other way out of a scope.
//
// Move-only. Not thread-safe: one owner per thread, as each worker has its
// own handles.
#pragma once

#include <utility>

#include "device/device_library.h"

namespace vtlflash {

namespace detail {

// The shared ownership rule; `Release` hands a handle back to the library.
template <void (*Release)(int)>
class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(int handle) : handle_(handle), held_(true) {}
    ~OwnedHandle() { release(); }
    OwnedHandle(OwnedHandle &&other) noexcept
        : handle_(std::exchange(other.handle_, kNoHandle)),
          held_(std::exchange(other.held_, false)) {}
    OwnedHandle &operator=(OwnedHandle &&other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, kNoHandle);
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle &) = delete;
    OwnedHandle &operator=(const OwnedHandle &) = delete;

    // The handle for library calls: -1 when the open failed or nothing is held.
    int handle() const { return handle_; }
    bool isOpen() const { return handle_ != kNoHandle; }
    // The library's message for the handle (also for -1); owned by the library.
    const char *message() const { return VTL_GetMsgByHandle(handle_); }
    // Hands the handle back once; afterwards the owner is empty.
    void release() {
        if (!std::exchange(held_, false)) return;
        Release(std::exchange(handle_, kNoHandle));
    }

  private:
    int handle_ = kNoHandle;
    bool held_ = false;
};

inline void deinitDevice(int handle) {
    VTL_DeinitByHandle(handle);  // its result says nothing the tool acts on
}
inline void deinitParser(int handle) {
    VTL_FwParserDeinitByHandle(handle);
}

}  // namespace detail

// A serial link to one device.
class DeviceLink : public detail::OwnedHandle<detail::deinitDevice> {
  public:
    using OwnedHandle::OwnedHandle;
    // One try of VTL_InitHandle; the link holds its result, -1 included.
    static DeviceLink open(int32_t port, int32_t baudRate) {
        return DeviceLink(VTL_InitHandle(port, baudRate));
    }
    // No link was made, but the teardown still releases "none" (-1).
    static DeviceLink unopened() { return DeviceLink(kNoHandle); }
};

// A firmware image parser instance.
class ParserInstance : public detail::OwnedHandle<detail::deinitParser> {
  public:
    using OwnedHandle::OwnedHandle;
    // VTL_FwParserInitHandle; the instance holds its result, -1 included.
    static ParserInstance open() { return ParserInstance(VTL_FwParserInitHandle()); }
};

}  // namespace vtlflash
