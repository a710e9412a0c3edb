// What a link handle knows the device's flash holds, from its own
// successful operations in this session: the ranges it erased (up to 64,
// the smallest forgotten first) and the bytes of its last verified writes
// (up to kKeepWritten, the oldest forgotten first). Knowing less is always
// safe; a failed erase or write forgets its range. The link client uses it
// to leave erased pages out of writes and to answer reads (see
// link_client.h for which a digest must confirm).
//
// Ownership: plain values. Thread-safety: that of its link client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "link/operation.h"

namespace vtl::link {

// Bytes of recent verified writes kept per link for reads that follow them:
// one 64 KiB block, which an update reads back right after writing it. A
// station keeps this for each of its links, so it is no larger.
inline constexpr size_t kKeepWritten = 64 * 1024;

class FlashKnowledge {
  public:
    void clear();
    // Nothing of [begin, end) is known any more.
    void forget(uint64_t begin, uint64_t end);
    void noteErased(uint64_t begin, uint64_t end);
    // `length` bytes at `address`, written and verified by the device's word.
    void noteWritten(uint32_t address, const uint8_t *data, uint32_t length);

    // Fills `out` with what the range holds; false when any byte is unknown.
    bool known(uint32_t address, uint32_t length, std::vector<uint8_t> &out) const;
    // Copies the range to `out` (`length` bytes) when it lies whole in one
    // kept verified write; false, `out` untouched, when not.
    bool verified(uint32_t address, uint32_t length, uint8_t *out) const;
    // The parts of a write to send: all-0xFF pages inside an erased range
    // already hold their data.
    std::vector<Piece> piecesToSend(uint32_t address, const uint8_t *data, uint32_t length) const;

  private:
    struct Written {
        uint32_t address;
        std::vector<uint8_t> bytes;
    };
    std::vector<std::pair<uint64_t, uint64_t>> erased_;  // sorted, disjoint [begin, end)
    std::deque<Written> written_;                        // no overlaps
    size_t writtenBytes_ = 0;
};

}  // namespace vtl::link
