// Debug trace of the library on standard error. The level is process-wide
// (set by VTL_SetDebugLevel): 0 silent, 1 link errors and retries, 2 every
// operation, 3 every frame. Thread-safe: each trace line is written whole.
#pragma once

namespace vtl {

enum TraceLevel : int { kTraceErrors = 1, kTraceOperations = 2, kTraceFrames = 3 };

void setTraceLevel(int level);
int traceLevel();
inline bool tracing(int level) {
    return traceLevel() >= level;
}

// Writes one line "vtl: <text>\n" when the level is enabled.
void trace(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vtl
