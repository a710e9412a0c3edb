/*
 * Times erase, write and read rounds on one device through libvtl and returns their medians. The
 * target reaches the library through an environment variable, so that is set before the handle
 * opens; a speed change may follow. Each round then updates an in-memory copy of the flash,
 * against which later reads are compared. A failure before the rounds returns zero figures with ok
 * false.
 */
#include "bench_support.h"

#include <stdlib.h>

#include <cstdio>

#include "vtl/vtl.h"

namespace bench {
namespace {

constexpr int kPort = 40;
constexpr uint32_t kBlocks = 32;        // the rounds' blocks: the first 2 MiB
constexpr uint32_t kReadDistance = 20;  // blocks between the one written and the one read

// A libvtl handle, released when it goes.
struct Link {
    explicit Link(int baud) : handle(VTL_InitHandle(kPort, baud)) {}
    ~Link() {
        if (handle >= 0) VTL_DeinitByHandle(handle);
    }
    // A copy would release the same handle twice.
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    const int handle;
};

}  // namespace

Figures timeTransfers(const char *program, const std::string &target, int openBaud, int baud,
                      int rounds, const std::vector<uint8_t> &flash,
                      const std::function<void(bool)> &aroundRounds) {
    Figures f;
    setenv(("VTL_PORT_" + std::to_string(kPort)).c_str(), target.c_str(), 1);
    const Link link(openBaud);
    if (link.handle < 0) {
        std::fprintf(stderr, "%s: %s\n", program, VTL_GetMsgByHandle(-1));
        return f;
    }
    if (openBaud != baud && VTL_UartSynchronByHandle(link.handle, baud) != 0) {
        std::fprintf(stderr, "%s: %s\n", program, VTL_GetMsgByHandle(link.handle));
        return f;
    }
    const std::vector<uint8_t> data = randomBytes(kBlock, 5);
    // Needs at least 2 MiB in `flash`; a shorter vector would be read past its end.
    std::vector<uint8_t> expected(flash.begin(), flash.begin() + kBlocks * kBlock);
    std::vector<uint8_t> back(kBlock);
    std::vector<double> erases, writes, reads;
    bool ok = true;
    if (aroundRounds) aroundRounds(true);
    for (int r = 0; r < rounds && ok; ++r) {
        const uint32_t address = static_cast<uint32_t>(r) % kBlocks * kBlock;
        auto start = steady_clock::now();
        ok = VTL_EraseFlashByHandle(link.handle, address, kBlock) == 0;
        erases.push_back(msSince(start));
        start = steady_clock::now();
        // After a failed step, `ok &&` skips the remaining calls, and the loop ends with this
        // round.
        ok = ok && VTL_WriteFlashByHandle(link.handle, address, data.data(), kBlock) == 0;
        writes.push_back(msSince(start));
        std::copy(data.begin(), data.end(), expected.begin() + address);
        // Round 0 writes block 0 and reads block 20; round 12 reads (12 + 20) % 32 = block 0, by
        // then holding `data`.
        const uint32_t other = (static_cast<uint32_t>(r) + kReadDistance) % kBlocks * kBlock;
        start = steady_clock::now();
        ok = ok && VTL_ReadFlashByHandle(link.handle, other, back.data(), kBlock) == 0;
        reads.push_back(msSince(start));
        // Compared after the clock has stopped, so checking adds nothing to the read time.
        ok = ok && std::equal(back.begin(), back.end(), expected.begin() + other);
    }
    // Also runs after a failed round, so the true call is matched.
    if (aroundRounds) aroundRounds(false);
    if (!ok) {
        std::fprintf(stderr, "%s: transfer failed: %s\n", program, VTL_GetMsgByHandle(link.handle));
    }
    f.ok = ok;
    f.eraseMs = median(erases);
    f.writeMs = median(writes);
    f.readMs = median(reads);
    return f;
}

}  // namespace bench
