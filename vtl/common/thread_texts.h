// The message texts the C interface keeps per calling thread: what a call
// without a handle (handle -1) said, and the copies handed out by
// VTL_GetMsgByHandle, which stay valid until the same thread asks again.
//
// threadTexts() is the calling thread's set, made on first use and freed
// when the thread ends. Linux keeps it in a thread_local object
// (thread_texts_posix.cpp); Windows in fiber-local storage with a clean-up
// callback (thread_texts_win32.cpp), since the destructors of thread_local
// objects in a DLL built with a static C++ runtime run after that runtime's
// thread storage is gone (a thread that called into vtl.dll then crashed in
// its exit and left the heap locked). Thread-safety: each thread sees only
// its own set.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "common/handles.h"

namespace vtl {

struct ThreadTexts {
    std::string noHandleMessage;  // the message for handle -1
    std::string noHandleReturned;
    // The text messageFor last handed out per handle, with the entry it came
    // from, so the copies of released handles can be dropped.
    struct Returned {
        std::weak_ptr<HandleEntry> entry;
        std::string text;
    };
    std::unordered_map<int, Returned> returned;
};

ThreadTexts &threadTexts();

}  // namespace vtl
