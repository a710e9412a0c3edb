// The library's handles: one table of the objects the C interface hands out
// by number (device links and parser instances) with each one's message.
//
// Numbers come from one counter, so a number names at most one object and
// VTL_GetMsgByHandle needs no kind; they are never reused. An entry holds the
// object and the message about it (the last thing worth telling), and both go
// when the handle is released: a message set on a released or unknown number
// is dropped, so nothing accumulates. Handle -1 has one message per thread,
// for failures that produced no handle.
//
// Ownership: the table owns each object until release. A call looks its
// entry up (a shared reference), then holds the entry's lock while it works
// on the object; release takes the entry out of the table first and then
// destroys the object under that lock, so a call already running on another
// thread ends before its object goes.
//
// Thread-safe: the table, each object and each message have their own locks,
// so a message can be read while a long call holds its handle's object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vtl {

// What a handle names. Each kind derives from it; lookups name the kind
// they expect, so a device handle is never taken for a parser.
class HandleObject {
  public:
    virtual ~HandleObject() = default;
};

class HandleEntry {
  public:
    explicit HandleEntry(std::unique_ptr<HandleObject> object) : object_(std::move(object)) {}

    // Serialises the calls on the object; hold it while using object<T>().
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // The object if it is a T and not released; null otherwise.
    template <typename T>
    T *object() {
        return dynamic_cast<T *>(object_.get());
    }

    void setMessage(std::string text);
    std::string message() const;

  private:
    friend class HandleTable;
    std::mutex mutex_;
    // Null once released. Written only under mutex_ and only after the entry
    // left the table, so the table may also read it under its own lock.
    std::unique_ptr<HandleObject> object_;
    mutable std::mutex messageMutex_;
    std::string message_;  // guarded by messageMutex_
};

// A call's hold on the object a handle names: the entry (for its message),
// the entry's lock, held for as long as the hold lives, and the object; null
// for an unknown handle, another kind, or one released meanwhile.
template <typename T>
struct HandleHold {
    std::shared_ptr<HandleEntry> entry;
    std::unique_lock<std::mutex> lock;
    T *object = nullptr;
};

class HandleTable {
  public:
    // A number for an object about to be added (1, 2, 3, ...; never reused).
    int newNumber();
    void add(int handle, std::unique_ptr<HandleObject> object);

    // The entry of a T under `handle`; null for an unknown handle or another
    // kind.
    template <typename T>
    std::shared_ptr<HandleEntry> find(int handle) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(handle);
        if (it == entries_.end() || !it->second->object<T>()) return nullptr;
        return it->second;
    }
    // Looks up a T and takes its lock, for the length of one call.
    template <typename T>
    HandleHold<T> hold(int handle) const {
        HandleHold<T> hold;
        hold.entry = find<T>(handle);
        if (!hold.entry) return hold;
        hold.lock = hold.entry->lock();
        hold.object = hold.entry->template object<T>();
        return hold;
    }
    // The entry of any kind; null for an unknown handle.
    std::shared_ptr<HandleEntry> findAny(int handle) const;

    // Takes a T's entry out of the table and destroys its object (after a
    // call running on it ends). False, with nothing changed, for an unknown
    // handle or another kind.
    template <typename T>
    bool release(int handle) {
        std::shared_ptr<HandleEntry> entry;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(handle);
            if (it == entries_.end() || !it->second->object<T>()) return false;
            entry = std::move(it->second);
            entries_.erase(it);
        }
        destroy(*entry);
        return true;
    }

  private:
    static void destroy(HandleEntry &entry);

    mutable std::mutex mutex_;
    int next_ = 1;                                                   // guarded by mutex_
    std::unordered_map<int, std::shared_ptr<HandleEntry>> entries_;  // guarded by mutex_
};

// The process's one table.
HandleTable &handles();

// Messages by number. -1: the calling thread's; an unknown number: dropped.
void setMessage(int handle, std::string text);
void setMessagef(int handle, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Never null; empty for an unknown handle. The text is the calling thread's
// copy and stays valid until its next messageFor for the same handle; the
// copies of released handles are dropped at the thread's next messageFor.
const char *messageFor(int handle);

}  // namespace vtl
