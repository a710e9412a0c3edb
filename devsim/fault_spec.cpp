/*
 * Converts injected faults between their --fault text and FaultSpec and answers questions about a
 * kind, all from one constant table, kKinds. parseFaultSpec looks the name up there, and the row's
 * form decides which numbers it reads with parseUnsigned or parseRate; formatFaultSpec switches on
 * the same form to write them back. Nothing here keeps state between calls, and malformed text
 * comes back as an empty optional, not as an exception. A new form needs its text in kFormTexts
 * and a branch in both the parser and the formatter.
 */
#include "fault_spec.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace devsim {

namespace {

using Kind = FaultSpec::Kind;

// The form of a row picks both how a kind is parsed and how it is printed; its target decides
// isFlashFault. A kind without a row would be taken for "erase" by faultKindInfo.
constexpr FaultKindInfo kKinds[] = {
    {Kind::kErase, "erase", FaultForm::kAddressCount, FaultTarget::kFlash},
    {Kind::kErase4k, "erase4k", FaultForm::kAddressCount, FaultTarget::kFlash},
    {Kind::kWrite, "write", FaultForm::kAddressCount, FaultTarget::kFlash},
    {Kind::kWriteLie, "write-lie", FaultForm::kAddressCount, FaultTarget::kFlash},
    {Kind::kRead, "read", FaultForm::kAddressCount, FaultTarget::kFlash},
    {Kind::kCorruptRead, "corrupt-read", FaultForm::kAddressCount, FaultTarget::kFlash},
    {Kind::kMute, "mute", FaultForm::kCount, FaultTarget::kLine},
    {Kind::kNoise, "noise", FaultForm::kRate, FaultTarget::kLine},
    {Kind::kDrop, "drop", FaultForm::kRate, FaultTarget::kLine},
    {Kind::kRandom, "random", FaultForm::kRate, FaultTarget::kFlash},
    {Kind::kPowerErase, "power@erase", FaultForm::kAddressNth, FaultTarget::kFlash},
    {Kind::kPowerWrite, "power@write", FaultForm::kAddressNth, FaultTarget::kFlash},
};

// Compares the whole name, case included, so "erase" and "erase4k" are not mistaken for each
// other. The pointer leads into the static table and stays valid for the program's life.
const FaultKindInfo *findKind(const std::string &name) {
    for (const auto &k : kKinds) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

// What follows the name, in the order of FaultForm.
constexpr const char *kFormTexts[] = {"@ADDR:COUNT", ":COUNT", ":RATE", ":ADDR:N"};

// The enumerator's value is the index: kRate is 2 and gives ":RATE". A form added without a text
// would read past the array.
const char *formText(FaultForm form) {
    return kFormTexts[static_cast<size_t>(form)];
}

std::string kindList() {
    std::string list;
    for (const auto &k : kKinds)
        list += (list.empty() ? "" : ", ") + (k.name + std::string(formText(k.form)));
    return list;
}

// A probability from 0 to 1 in plain decimal notation ("0.01", "1", ".5").
std::optional<double> parseRate(const std::string &text) {
    if (text.empty()) return std::nullopt;
    bool dot = false;
    bool digit = false;
    // The characters are checked first because strtod alone would also take signs, exponents,
    // hexadecimal, "inf" and leading blanks. A second dot ends in the refusal.
    for (char c : text) {
        if (c == '.' && !dot) {
            dot = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    // Refuses a lone "."; "1." and ".5" both pass.
    if (!digit) return std::nullopt;
    double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value) || value < 0.0 || value > 1.0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<uint64_t> parseUnsigned(const std::string &text, uint64_t max) {
    std::string digits = text;
    int base = 10;
    // A bare "0x" is too short for the prefix, stays decimal and is refused at its 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        digits = text.substr(2);
        base = 16;
    }
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Tests before multiplying, so the value cannot wrap. With max 4294967295 and value
        // 429496729, digit 5 gives (max - 5) / 10 = 429496729 and passes; digit 6 gives 429496728
        // and is refused.
        if (value > (max - d) / static_cast<uint64_t>(base)) return std::nullopt;
        value = value * static_cast<uint64_t>(base) + d;
    }
    return value;
}

std::span<const FaultKindInfo> faultKinds() {
    return kKinds;
}

const FaultKindInfo &faultKindInfo(FaultSpec::Kind kind) {
    for (const auto &k : kKinds) {
        if (k.kind == kind) return k;
    }
    return kKinds[0];  // every enumerator has its row
}

const char *faultKindName(FaultSpec::Kind kind) {
    return faultKindInfo(kind).name;
}

bool isFlashFault(FaultSpec::Kind kind) {
    return faultKindInfo(kind).target == FaultTarget::kFlash;
}

std::string formatFaultSpec(const FaultSpec &spec) {
    const FaultKindInfo &kind = faultKindInfo(spec.kind);
    char text[96];
    switch (kind.form) {
        case FaultForm::kAddressCount:
            std::snprintf(text, sizeof text, "%s@0x%X:%u", kind.name, spec.address, spec.count);
            return text;
        case FaultForm::kCount:
            std::snprintf(text, sizeof text, "%s:%u", kind.name, spec.count);
            return text;
        case FaultForm::kAddressNth:
            std::snprintf(text, sizeof text, "%s:0x%X:%u", kind.name, spec.address, spec.count);
            return text;
        case FaultForm::kRate:
            break;
    }
    // Plain decimal with enough digits that the parse gives the same double
    // back.
    std::snprintf(text, sizeof text, "%s:%.17f", kind.name, spec.rate);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    // Rate 1 prints as "1." and many zeros, and loses the zeros and then the dot. The dot stops
    // the stripping, so rate 0 ends as "0" and not as nothing.
    if (s.back() == '.') s.pop_back();
    return s;
}

std::optional<FaultSpec> parseFaultSpec(const std::string &text, std::string &error) {
    // Every refusal goes through here, so `error` quotes the whole spec and is written only on
    // failure.
    const auto fail = [&](const std::string &why) -> std::optional<FaultSpec> {
        error = "bad fault '" + text + "': " + why;
        return std::nullopt;
    };

    const constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    // A name with its own '@' ("power@erase") runs to the first colon.
    const size_t firstColon = text.find(':');
    // These kinds are tried first, since the general split at '@' would cut their name to "power".
    // In "power@erase:0x11000:2" the colons are at 11 and 19, so the address is the 7 characters
    // from 12 and N is "2".
    if (const FaultKindInfo *cut = findKind(text.substr(0, firstColon));
        cut != nullptr && cut->form == FaultForm::kAddressNth) {
        const std::string expected = std::string("expected ") + cut->name + formText(cut->form);
        // Without a first colon, npos + 1 wraps to 0; this search then finds none either, and the
        // text is refused.
        const size_t second = text.find(':', firstColon + 1);
        if (second == std::string::npos) return fail(expected);
        const auto address =
            parseUnsigned(text.substr(firstColon + 1, second - firstColon - 1), kMax32);
        if (!address) return fail("ADDR must be a 32-bit number, decimal or 0x hexadecimal");
        const auto nth = parseUnsigned(text.substr(second + 1), kMax32);
        // N counts operations from 1, so 0 would name none; COUNT in the other forms may be 0.
        if (!nth || *nth == 0) return fail("N must be a number from 1, decimal or 0x hexadecimal");
        FaultSpec spec;
        spec.kind = cut->kind;
        spec.address = static_cast<uint32_t>(*address);
        spec.count = static_cast<uint32_t>(*nth);
        return spec;
    }
    const size_t at = text.find('@');
    // The colon is looked for after the '@'. "erase@0x1000:3" has them at 5 and 12, which gives
    // the name "erase"; "mute:3" has no '@', so the smaller position is the colon. With neither,
    // the whole text is the name and a known kind fails below with its expected form.
    const size_t colon = text.find(':', at == std::string::npos ? 0 : at);
    const std::string name = text.substr(0, std::min(at, colon));
    const FaultKindInfo *kind = findKind(name);
    if (kind == nullptr || kind->form == FaultForm::kAddressNth)
        return fail("unknown kind; expected one of " + kindList());

    FaultSpec spec;
    spec.kind = kind->kind;
    const std::string expected = std::string("expected ") + kind->name + formText(kind->form);
    if (kind->form == FaultForm::kAddressCount) {
        if (at == std::string::npos || colon == std::string::npos) return fail(expected);
        const auto address = parseUnsigned(text.substr(at + 1, colon - at - 1), kMax32);
        if (!address) return fail("ADDR must be a 32-bit number, decimal or 0x hexadecimal");
        const auto count = parseUnsigned(text.substr(colon + 1), kMax32);
        if (!count) return fail("COUNT must be a 32-bit number, decimal or 0x hexadecimal");
        spec.address = static_cast<uint32_t>(*address);
        spec.count = static_cast<uint32_t>(*count);
        return spec;
    }

    // A count or rate kind takes no address, so "drop@5:1" is refused here although its name is
    // known.
    if (at != std::string::npos || colon == std::string::npos) return fail(expected);
    const std::string value = text.substr(colon + 1);
    if (kind->form == FaultForm::kCount) {
        const auto count = parseUnsigned(value, kMax32);
        if (!count) return fail("COUNT must be a 32-bit number, decimal or 0x hexadecimal");
        spec.count = static_cast<uint32_t>(*count);
        return spec;
    }
    const auto rate = parseRate(value);
    if (!rate) return fail("RATE must be a decimal number from 0 to 1");
    spec.rate = *rate;
    return spec;
}

}  // namespace devsim
