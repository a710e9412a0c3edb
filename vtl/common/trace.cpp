/*
 * Formats a line into a fixed buffer, cutting text beyond 1,023 characters, and passes it to
 * stderr in one fwrite.
 */
#include "common/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace vtl {
namespace {
std::atomic<int> gLevel{0};
}

void setTraceLevel(int level) {
    // Relaxed order is enough because no other data is published through the level.
    gLevel.store(level, std::memory_order_relaxed);
}
int traceLevel() {
    return gLevel.load(std::memory_order_relaxed);
}

void trace(int level, const char *format, ...) {
    if (!tracing(level)) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string line = std::string("vtl: ") + buffer + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vtl
