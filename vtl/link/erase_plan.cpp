/*
 * Erases exactly the nominal units a range touches, even when the device's own erase units differ
 * from them. The range is first widened to nominal boundaries, then split into small units at the
 * edges and large units in the middle. Planning finishes before the first erase command, so a
 * range that cannot be matched leaves the flash untouched.
 */
#include "link/erase_plan.h"

#include <algorithm>
#include <string>

#include "link/link_client.h"
#include "link/transfer.h"

namespace vtl::link {
namespace {

uint64_t down(uint64_t value, uint64_t unit) {
    return value / unit * unit;
}
uint64_t up(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// An empty range adds no piece, so callers need not check whether an edge exists.
void add(std::vector<ErasePiece> &pieces, uint64_t begin, uint64_t end, uint32_t unit) {
    if (begin < end) {
        pieces.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end - begin), unit});
    }
}

std::string unitText(uint32_t unit) {
    return unit % 1024 == 0 ? std::to_string(unit / 1024) + " KiB"
                            : std::to_string(unit) + " bytes";
}

}  // namespace

std::optional<std::vector<ErasePiece>> planErase(uint32_t address, uint32_t length,
                                                 uint32_t nominal, uint32_t large, uint32_t small,
                                                 bool useLarge) {
    std::vector<ErasePiece> pieces;
    if (length == 0) return pieces;
    if (nominal == 0 || large == 0 || small == 0) return std::nullopt;
    const uint64_t begin = down(address, nominal);
    // The sum is widened to 64 bits first, so a range near the top of the address space does not
    // wrap to a low end.
    const uint64_t end = up(uint64_t{address} + length, nominal);
    if (end > (uint64_t{1} << 32) || begin % small != 0 || end % small != 0) return std::nullopt;
    // With nominal 0x10000, large 0x20000 and small 0x1000, a span of 0x10000..0x50000 gets the
    // middle 0x20000..0x40000, with small units on both sides. Without useLarge the middle is
    // empty.
    const uint64_t middleBegin = useLarge ? up(begin, large) : end;
    const uint64_t middleEnd = useLarge ? down(end, large) : end;
    // Also taken when no whole large unit fits: 0x10000..0x20000 with large 0x20000 gives a middle
    // from 0x20000 to 0.
    if (middleBegin >= middleEnd) {
        add(pieces, begin, end, small);
        return pieces;
    }
    add(pieces, begin, middleBegin, small);
    add(pieces, middleBegin, middleEnd, large);
    add(pieces, middleEnd, end, small);
    return pieces;
}

Status eraseSpan(LinkClient &link, uint32_t address, uint32_t length, uint32_t nominal) {
    const Identity &id = link.identity();
    // Sorted here, so the plan does not depend on which of the two units the device reports as
    // larger.
    const uint32_t large = std::max(id.largeEraseUnit, id.smallEraseUnit);
    const uint32_t small = std::min(id.largeEraseUnit, id.smallEraseUnit);
    // Nothing to plan: the link's own checks (connected, ...) still apply.
    if (length == 0) return link.erase(address, 0, nominal);
    const auto plan =
        planErase(address, length, nominal, large, small, nominal >= devcore::kLargeEraseUnit);
    if (!plan) {
        const uint64_t begin = down(address, nominal);
        const uint64_t end = up(uint64_t{address} + length, nominal);
        return Status::failure(format(
            "erase 0x%08X+%u: the device erases in units of %s and %s, which cannot erase "
            "exactly 0x%08llX..0x%08llX (the %s units the range touches); nothing was erased",
            address, length, unitText(large).c_str(), unitText(small).c_str(),
            static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end - 1),
            unitText(nominal).c_str()));
    }
    for (const ErasePiece &piece : *plan) {
        // Stops at the first failure; pieces already erased stay erased.
        if (Status s = link.erase(piece.address, piece.length, piece.unit); !s.ok()) return s;
    }
    return {};
}

}  // namespace vtl::link
