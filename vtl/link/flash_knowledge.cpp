#include "link/flash_knowledge.h"

#include <algorithm>

namespace vtl::link {
namespace {

constexpr size_t kMaxErasedRanges = 64;

}  // namespace

void FlashKnowledge::clear() {
    erased_.clear();
    written_.clear();
    writtenBytes_ = 0;
}

// The parts of a write to send: all-0xFF pages inside a range erased on this
// handle already hold their data.
std::vector<Piece> FlashKnowledge::piecesToSend(uint32_t address, const uint8_t *data,
                                                uint32_t length) const {
    std::vector<Piece> pieces;
    const uint64_t end = uint64_t{address} + length;
    for (uint64_t at = address; at < end;) {
        const uint64_t pageEnd = std::min<uint64_t>(end, (at / kPageSize + 1) * kPageSize);
        bool skip = std::all_of(data + (at - address), data + (pageEnd - address),
                                [](uint8_t b) { return b == 0xFF; });
        if (skip) {
            skip = std::any_of(erased_.begin(), erased_.end(), [&](const auto &range) {
                return range.first <= at && pageEnd <= range.second;
            });
        }
        if (!skip) {
            if (!pieces.empty() && pieces.back().address + pieces.back().length == at) {
                pieces.back().length += static_cast<uint32_t>(pageEnd - at);
            } else {
                pieces.push_back(
                    {static_cast<uint32_t>(at), static_cast<uint32_t>(pageEnd - at), 0});
            }
        }
        at = pageEnd;
    }
    return pieces;
}

// Fills `out` with what this handle knows the range holds; false when any
// byte is unknown.
bool FlashKnowledge::known(uint32_t address, uint32_t length, std::vector<uint8_t> &out) const {
    const uint64_t end = uint64_t{address} + length;
    out.assign(length, 0xFF);
    std::vector<bool> known(length, false);
    auto mark = [&](uint64_t begin, uint64_t stop, const uint8_t *bytes) {
        begin = std::max<uint64_t>(begin, address);
        for (uint64_t a = begin; a < std::min(stop, end); ++a) {
            known[a - address] = true;
            out[a - address] = bytes ? bytes[a] : 0xFF;
        }
    };
    for (const auto &range : erased_) mark(range.first, range.second, nullptr);
    for (const auto &w : written_) {
        mark(w.address, w.address + uint64_t{w.bytes.size()}, w.bytes.data() - w.address);
    }
    return std::all_of(known.begin(), known.end(), [](bool k) { return k; });
}

// Fills `out` when every byte of the range lies in one write this handle
// verified by the device's digest (and nothing since changed it).
bool FlashKnowledge::verified(uint32_t address, uint32_t length, uint8_t *out) const {
    const uint64_t end = uint64_t{address} + length;
    for (const auto &w : written_) {
        if (w.address <= address && end <= w.address + uint64_t{w.bytes.size()}) {
            std::copy_n(w.bytes.begin() + (address - w.address), length, out);
            return true;
        }
    }
    return false;
}

void FlashKnowledge::forget(uint64_t begin, uint64_t end) {
    for (auto it = written_.begin(); it != written_.end();) {
        if (it->address < end && begin < it->address + uint64_t{it->bytes.size()}) {
            writtenBytes_ -= it->bytes.size();
            it = written_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto &r : erased_) {
        if (r.second <= begin || end <= r.first) {
            kept.push_back(r);
            continue;
        }
        if (r.first < begin) kept.push_back({r.first, begin});
        if (end < r.second) kept.push_back({end, r.second});
    }
    erased_ = std::move(kept);
}

void FlashKnowledge::noteErased(uint64_t begin, uint64_t end) {
    forget(begin, end);
    erased_.push_back({begin, end});
    std::sort(erased_.begin(), erased_.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto &r : erased_) {
        if (!merged.empty() && r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    // Knowing less is always safe: the smallest ranges go first.
    while (merged.size() > kMaxErasedRanges) {
        merged.erase(std::min_element(
            merged.begin(), merged.end(),
            [](const auto &a, const auto &b) { return a.second - a.first < b.second - b.first; }));
    }
    erased_ = std::move(merged);
}

void FlashKnowledge::noteWritten(uint32_t address, const uint8_t *data, uint32_t length) {
    forget(address, uint64_t{address} + length);
    if (length > kKeepWritten) return;
    // Room first, in the storage of the oldest kept write: a link holds one
    // block's bytes from one write to the next, never two at once.
    std::vector<uint8_t> bytes;
    while (!written_.empty() && writtenBytes_ + length > kKeepWritten) {
        writtenBytes_ -= written_.front().bytes.size();
        bytes = std::move(written_.front().bytes);
        written_.pop_front();
    }
    bytes.assign(data, data + length);
    written_.push_back({address, std::move(bytes)});
    writtenBytes_ += length;
}

}  // namespace vtl::link
