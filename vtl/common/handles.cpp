#include "common/handles.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace vtl {
namespace {

std::atomic<int> gNextHandle{1};
std::mutex gMutex;
std::unordered_map<int, std::string> gMessages;  // guarded by gMutex
thread_local std::string tNoHandleMessage;       // messages for handle -1
thread_local std::unordered_map<int, std::string> tReturned;

}  // namespace

int allocateHandle() {
    return gNextHandle.fetch_add(1);
}

void setMessage(int handle, std::string text) {
    if (handle == -1) {
        tNoHandleMessage = std::move(text);
        return;
    }
    std::lock_guard lock(gMutex);
    gMessages[handle] = std::move(text);
}

void setMessagef(int handle, const char *format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    setMessage(handle, buffer);
}

void forgetHandle(int handle) {
    std::lock_guard lock(gMutex);
    gMessages.erase(handle);
}

const char *messageFor(int handle) {
    std::string &copy = tReturned[handle];
    if (handle == -1) {
        copy = tNoHandleMessage;
    } else {
        std::lock_guard lock(gMutex);
        auto it = gMessages.find(handle);
        copy = it == gMessages.end() ? std::string() : it->second;
    }
    return copy.c_str();
}

}  // namespace vtl
