// Handle numbers and per-handle messages of the library.
//
// Device handles and parser handles come from one counter, so a number names
// at most one object and VTL_GetMsgByHandle needs no kind. Each handle has a
// message (the last thing worth telling about it); handle -1 has one message
// per thread, for failures that produced no handle.
//
// Thread-safe: the table is locked; the text returned by messageFor is a
// thread-local copy that stays valid until the next messageFor call for the
// same handle on the same thread.
#pragma once

#include <string>

namespace vtl {

int allocateHandle();                           // 1, 2, 3, ... never reused
void setMessage(int handle, std::string text);  // -1: the calling thread's
void setMessagef(int handle, const char *format, ...) __attribute__((format(printf, 2, 3)));
void forgetHandle(int handle);       // drops its message
const char *messageFor(int handle);  // never null

}  // namespace vtl
