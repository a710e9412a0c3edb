#include "update/worker_context.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace vtlflash {
namespace {

// Formats one line on the stack and writes it in one piece.
void printLine(Console &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void printLine(Console &out, const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the full text needs, which can exceed the buffer: for 300
    // characters the view is limited to the 255 stored, without the terminator.
    out.write(std::string_view(line, std::min(size_t(n), sizeof line - 1)));
}

}  // namespace

void printDeviceLine(WorkerContext &ctx, const char *text) {
    printLine(ctx.out, "handle %d%s\n", ctx.device.handle(), text);
}

void printDeviceLine(WorkerContext &ctx, const char *text, int64_t a) {
    printLine(ctx.out, "handle %d%s%lld\n", ctx.device.handle(), text, (long long)a);
}

void printDeviceLine(WorkerContext &ctx, const char *text, int64_t a, int64_t b) {
    printLine(ctx.out, "handle %d%s%lld, total %lld\n", ctx.device.handle(), text, (long long)a,
              (long long)b);
}

}  // namespace vtlflash
