#include "device_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "devcore/sha256.h"
#include "flash_store.h"
#include "image/host_boot_check.h"

namespace devsim {

namespace {

// Typical NOR figures, used when flash timing is on, and the worst-case
// figures the device announces in its identity (those of common 3 V serial
// NOR parts).
constexpr auto kLargeEraseTypical = std::chrono::microseconds(150000);
constexpr auto kSmallEraseTypical = std::chrono::microseconds(45000);
constexpr auto kPageProgramTypical = std::chrono::microseconds(700);
constexpr uint32_t kLargeEraseWorstMs = 2000;
constexpr uint32_t kSmallEraseWorstMs = 400;
constexpr uint32_t kPageProgramWorstUs = 3000;
// Hashing a range: a quad-SPI read and a hash engine of a small
// microcontroller (typical), and a plain software hash over single SPI
// (announced worst case).
constexpr uint32_t kDigestTypicalKiBPerSec = 8192;
constexpr uint32_t kDigestWorstKiBPerSec = 1024;
constexpr uint32_t kPageSize = 256;
constexpr uint32_t kLiePiece = 16;      // what a lying write programs or skips
constexpr uint32_t kLargeUnit = 65536;  // the units the figures above are for
constexpr uint32_t kSmallUnit = 4096;

struct FlashFault {
    FaultSpec::Kind kind;
    uint32_t address;
    uint32_t remaining;  // a power cut: operations at its address still to come before it
};

// How many 256-byte pages a write of [address, address+length) programs:
// every page it touches, except those whose new bytes are all 0xFF (they
// would change nothing, and a device skips them).
uint64_t programmedPages(uint32_t address, const uint8_t *data, uint32_t length) {
    const uint64_t end = static_cast<uint64_t>(address) + length;
    uint64_t pages = 0;
    for (uint64_t a = address; a < end;) {
        const uint64_t pageEnd = std::min<uint64_t>(end, (a / kPageSize + 1) * kPageSize);
        pages += std::any_of(data + (a - address), data + (pageEnd - address),
                             [](uint8_t b) { return b != 0xFF; })
                     ? 1
                     : 0;
        a = pageEnd;
    }
    return pages;
}

bool powerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

void checkUnits(uint32_t large, uint32_t small, uint32_t flashSize) {
    if (!powerOfTwo(large) || !powerOfTwo(small) || small < kPageSize || small > large) {
        throw std::runtime_error("erase units " + std::to_string(large) + " and " +
                                 std::to_string(small) +
                                 " bytes: expected powers of two, the small one at least 256 "
                                 "bytes and at most the large one");
    }
    if (flashSize % large != 0) {
        throw std::runtime_error("flash size " + std::to_string(flashSize) +
                                 " is not a multiple of the erase unit of " +
                                 std::to_string(large) + " bytes");
    }
}

// A figure for a unit of `typical` bytes, for one of `unit` bytes: erase
// times grow with the unit (never below the typical unit's).
template <typename T>
T scaled(T figure, uint32_t unit, uint32_t typical) {
    return unit <= typical ? figure : figure * static_cast<int64_t>(unit / typical);
}

// Reading `length` bytes of the chip for the device's own use (a digest, the
// check before an erase), typical.
std::chrono::microseconds readTime(uint32_t length) {
    return std::chrono::microseconds(uint64_t{length} * 1000000 /
                                     (kDigestTypicalKiBPerSec * 1024ull));
}

// A stable id for a device that was given none: the first 8 bytes of the
// SHA-256 of its flash file's canonical path (the file exists by now).
std::vector<uint8_t> idFromPath(const std::string &path) {
    std::error_code error;
    std::string canonical = std::filesystem::canonical(path, error).string();
    if (error) canonical = std::filesystem::absolute(path).lexically_normal().string();
    uint8_t digest[devcore::kSha256Size];
    devcore::Sha256::digest(reinterpret_cast<const uint8_t *>(canonical.data()), canonical.size(),
                            digest);
    return std::vector<uint8_t>(digest, digest + 8);
}

}  // namespace

void sleepFor(std::chrono::nanoseconds duration) {
    std::this_thread::sleep_for(duration);
}

struct DeviceModel::State {
    State(const DeviceOptions &options, FlashDelay delay)
        : store(options.flashPath, options.flashSize),
          flashTiming(options.flashTiming),
          delay(std::move(delay)),
          faultRandom(options.seed) {
        identity.flashSize = store.size();
        checkUnits(options.largeEraseUnit, options.smallEraseUnit, store.size());
        identity.largeEraseUnit = options.largeEraseUnit;
        identity.smallEraseUnit = options.smallEraseUnit;
        identity.largeEraseMs = scaled(kLargeEraseWorstMs, options.largeEraseUnit, kLargeUnit);
        identity.smallEraseMs = scaled(kSmallEraseWorstMs, options.smallEraseUnit, kSmallUnit);
        identity.pageProgramUs = kPageProgramWorstUs;
        identity.digestKiBPerSec = kDigestWorstKiBPerSec;
        if (options.uniqueId.size() > kMaxUniqueId) {
            throw std::runtime_error("a unique id has at most 16 bytes");
        }
        identity.uniqueId =
            options.uniqueId.empty() ? idFromPath(options.flashPath) : options.uniqueId;
        identity.jedecId = options.jedecId;
        for (const auto &f : options.faults) {
            if (f.kind == FaultSpec::Kind::kRandom) {
                randomRate = 1.0 - (1.0 - randomRate) * (1.0 - f.rate);
            } else if (isFlashFault(f.kind)) {
                flashFaults.push_back({f.kind, f.address, f.count});
            }
        }
    }

    FlashStore store;
    DeviceIdentity identity;
    bool flashTiming;
    FlashDelay delay;
    std::vector<FlashFault> flashFaults;
    double randomRate = 0.0;              // chance that a flash operation goes wrong
    std::optional<std::string> powerCut;  // a cut that happened and was not yet taken
    std::mt19937_64 faultRandom;

    // With flash timing, the operation takes `duration`.
    void take(std::chrono::nanoseconds duration) {
        if (flashTiming && delay) delay(duration);
    }

    // Counts an operation of `kind` (kPowerErase or kPowerWrite) over
    // [begin, end) against the power cuts; the address of the cut that falls
    // in it, if one does. A cut happens once.
    std::optional<uint32_t> powerFails(FaultSpec::Kind kind, uint64_t begin, uint64_t end) {
        if (powerCut) return std::nullopt;
        for (auto &f : flashFaults) {
            if (f.kind != kind || f.remaining == 0 || f.address < begin || f.address >= end)
                continue;
            if (--f.remaining == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "power cut in the middle of the %s at 0x%08X",
                              kind == FaultSpec::Kind::kPowerErase ? "erase" : "write", f.address);
                powerCut = text;
                return f.address;
            }
        }
        return std::nullopt;
    }

    // Consumes one use of every armed fault of `kind` whose address lies in
    // [begin, end); true when at least one matched.
    bool consumeFault(FaultSpec::Kind kind, uint64_t begin, uint64_t end) {
        bool hit = false;
        for (auto &f : flashFaults) {
            if (f.kind == kind && f.remaining > 0 && f.address >= begin && f.address < end) {
                --f.remaining;
                hit = true;
            }
        }
        return hit;
    }

    // The random mode's draw for one operation: -1 when it goes right, else
    // which of `ways` ways it goes wrong.
    int randomFault(int ways) {
        if (randomRate <= 0.0) return -1;
        if (std::uniform_real_distribution<double>(0.0, 1.0)(faultRandom) >= randomRate) return -1;
        return std::uniform_int_distribution<int>(0, ways - 1)(faultRandom);
    }

    // NOR programming: each byte becomes old & new.
    void program(uint64_t address, const uint8_t *data, uint64_t length) {
        for (uint64_t i = 0; i < length; ++i) flash()[address + i] &= data[i];
    }

    // Where a failed write stops: a page boundary drawn from the seeded
    // generator, or the start (nothing programmed); never the end.
    uint64_t cutShort(uint64_t address, uint64_t end) {
        std::vector<uint64_t> cuts{address};
        for (uint64_t p = (address / kPageSize + 1) * kPageSize; p < end; p += kPageSize) {
            cuts.push_back(p);
        }
        return cuts[std::uniform_int_distribution<size_t>(0, cuts.size() - 1)(faultRandom)];
    }

    // A lying write: nothing is programmed, or only the 16-byte pieces that
    // the seeded generator picks; at least one piece of the range stays as
    // it was.
    void programSomePieces(uint64_t address, const uint8_t *data, uint64_t length) {
        const uint64_t end = address + length;
        const uint64_t first = address / kLiePiece;
        const uint64_t pieces = (end - 1) / kLiePiece - first + 1;
        std::vector<bool> programs(pieces, false);
        if (std::uniform_int_distribution<int>(0, 3)(faultRandom) != 0) {
            for (uint64_t i = 0; i < pieces; ++i)
                programs[i] = std::uniform_int_distribution<int>(0, 1)(faultRandom) == 1;
            programs[std::uniform_int_distribution<uint64_t>(0, pieces - 1)(faultRandom)] = false;
        }
        for (uint64_t a = address; a < end; ++a)
            if (programs[a / kLiePiece - first]) flash()[a] &= data[a - address];
    }

    bool inRange(uint32_t address, uint32_t length) const {
        return static_cast<uint64_t>(address) + length <= store.size();
    }
    uint8_t *flash() { return store.data(); }
};

DeviceModel::DeviceModel(const DeviceOptions &options, FlashDelay delay)
    : state_(std::make_unique<State>(options, std::move(delay))) {}

DeviceModel::~DeviceModel() = default;

FlashDelay DeviceModel::setFlashDelay(FlashDelay delay) {
    std::swap(state_->delay, delay);
    return delay;
}

const DeviceIdentity &DeviceModel::identity() const {
    return state_->identity;
}

FlashStatus DeviceModel::erase(uint32_t address, uint32_t length, uint32_t unit) {
    State &s = *state_;
    const DeviceIdentity &id = s.identity;
    if ((unit != id.largeEraseUnit && unit != id.smallEraseUnit) || !s.inRange(address, length)) {
        return FlashStatus::kOutOfRange;
    }
    if (length == 0) return FlashStatus::kOk;
    const uint64_t begin = address / unit * static_cast<uint64_t>(unit);
    const uint64_t end = (static_cast<uint64_t>(address) + length + unit - 1) / unit * unit;
    const bool large = unit == id.largeEraseUnit;
    const auto each = large ? scaled(kLargeEraseTypical, unit, kLargeUnit)
                            : scaled(kSmallEraseTypical, unit, kSmallUnit);
    s.take(((end - begin) / unit) * each);
    // A cut erase has cleared the bytes below the cut's address and left the
    // rest as they were.
    if (const auto cut = s.powerFails(FaultSpec::Kind::kPowerErase, begin, end)) {
        std::memset(s.flash() + begin, 0xFF, *cut - begin);
        return FlashStatus::kFailed;
    }
    const auto kind = large ? FaultSpec::Kind::kErase : FaultSpec::Kind::kErase4k;
    // A failed erase leaves the flash as it was.
    const bool failed = s.consumeFault(kind, begin, end);
    if (failed || s.randomFault(1) >= 0) return FlashStatus::kFailed;
    std::memset(s.flash() + begin, 0xFF, end - begin);
    return FlashStatus::kOk;
}

FlashStatus DeviceModel::readBeforeErase(uint32_t address, uint8_t *out, uint32_t length,
                                         uint32_t unit) {
    State &s = *state_;
    if (!s.inRange(address, length)) return FlashStatus::kOutOfRange;
    s.take(readTime(length));
    const auto kind =
        unit == s.identity.largeEraseUnit ? FaultSpec::Kind::kErase : FaultSpec::Kind::kErase4k;
    if (s.consumeFault(kind, address, uint64_t{address} + length)) return FlashStatus::kFailed;
    std::memcpy(out, s.flash() + address, length);
    return FlashStatus::kOk;
}

FlashStatus DeviceModel::write(uint32_t address, const uint8_t *data, uint32_t length) {
    State &s = *state_;
    if (!s.inRange(address, length)) return FlashStatus::kOutOfRange;
    if (length == 0) return FlashStatus::kOk;
    const uint64_t end = static_cast<uint64_t>(address) + length;
    if (s.flashTiming) s.take(programmedPages(address, data, length) * kPageProgramTypical);
    // A cut write has programmed the bytes below the cut's address.
    if (const auto cut = s.powerFails(FaultSpec::Kind::kPowerWrite, address, end)) {
        s.program(address, data, *cut - address);
        return FlashStatus::kFailed;
    }
    const bool failed = s.consumeFault(FaultSpec::Kind::kWrite, address, end);
    const bool lied = s.consumeFault(FaultSpec::Kind::kWriteLie, address, end);
    const int random = failed || lied ? -1 : s.randomFault(2);
    if (failed || random == 0) {
        s.program(address, data, s.cutShort(address, end) - address);
        return FlashStatus::kFailed;
    }
    if (lied || random == 1) {
        s.programSomePieces(address, data, length);
        return FlashStatus::kOk;
    }
    s.program(address, data, length);
    return FlashStatus::kOk;
}

FlashStatus DeviceModel::readForDigest(uint32_t address, uint8_t *out, uint32_t length) {
    State &s = *state_;
    if (!s.inRange(address, length)) return FlashStatus::kOutOfRange;
    s.take(readTime(length));
    std::memcpy(out, s.flash() + address, length);
    return FlashStatus::kOk;
}

FlashStatus DeviceModel::read(uint32_t address, uint8_t *out, uint32_t length) {
    State &s = *state_;
    if (!s.inRange(address, length)) return FlashStatus::kOutOfRange;
    if (length == 0) return FlashStatus::kOk;
    const uint64_t end = static_cast<uint64_t>(address) + length;
    if (s.consumeFault(FaultSpec::Kind::kRead, address, end)) return FlashStatus::kFailed;
    const int random = s.randomFault(2);
    if (random == 0) return FlashStatus::kFailed;
    std::memcpy(out, s.flash() + address, length);
    if (s.consumeFault(FaultSpec::Kind::kCorruptRead, address, end) || random == 1) {
        const uint64_t bit =
            std::uniform_int_distribution<uint64_t>(0, uint64_t{length} * 8 - 1)(s.faultRandom);
        out[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    return FlashStatus::kOk;
}

std::optional<std::string> DeviceModel::takePowerCut() {
    std::optional<std::string> cut = std::move(state_->powerCut);
    state_->powerCut.reset();
    return cut;
}

std::string DeviceModel::reboot() {
    return vtl::image::checkBoot(state_->store.data(), state_->store.size());
}

const uint8_t *DeviceModel::flash() const {
    return state_->store.data();
}
uint32_t DeviceModel::flashSize() const {
    return state_->store.size();
}

}  // namespace devsim
