#include "common/handles.h"

#include <cstdarg>
#include <cstdio>

#include "common/thread_texts.h"

namespace vtl {

void HandleEntry::setMessage(std::string text) {
    std::lock_guard lock(messageMutex_);
    message_ = std::move(text);
}

std::string HandleEntry::message() const {
    std::lock_guard lock(messageMutex_);
    return message_;
}

int HandleTable::newNumber() {
    std::lock_guard lock(mutex_);
    return next_++;
}

void HandleTable::add(int handle, std::unique_ptr<HandleObject> object) {
    auto entry = std::make_shared<HandleEntry>(std::move(object));
    std::lock_guard lock(mutex_);
    entries_.emplace(handle, std::move(entry));
}

std::shared_ptr<HandleEntry> HandleTable::findAny(int handle) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second;
}

void HandleTable::destroy(HandleEntry &entry) {
    // Under the lock: a call running on the object ends first, and a device
    // link ends its session before another call could find the entry empty.
    std::lock_guard lock(entry.mutex_);
    entry.object_.reset();
}

HandleTable &handles() {
    static HandleTable table;
    return table;
}

void setMessage(int handle, std::string text) {
    if (handle == -1) {
        threadTexts().noHandleMessage = std::move(text);
        return;
    }
    if (auto entry = handles().findAny(handle)) entry->setMessage(std::move(text));
}

void setMessagef(int handle, const char *format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    setMessage(handle, buffer);
}

const char *messageFor(int handle) {
    if (handle == -1) {
        ThreadTexts &texts = threadTexts();
        texts.noHandleReturned = texts.noHandleMessage;
        return texts.noHandleReturned.c_str();
    }
    std::erase_if(threadTexts().returned, [handle](const auto &returned) {
        return returned.first == handle || returned.second.entry.expired();
    });
    auto entry = handles().findAny(handle);
    if (!entry) return "";
    ThreadTexts::Returned &returned = threadTexts().returned[handle];
    returned.entry = entry;
    returned.text = entry->message();
    return returned.text.c_str();
}

}  // namespace vtl
