#include "inflate.h"

#include "deflate_codes.h"

namespace devcore {
namespace {

using namespace deflate_codes;

// Order in which the code-length code's lengths are stored.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

}  // namespace

int Inflater::bits(int need) {
    while (bitCount_ < need) {
        if (inPos_ == inLength_) {
            truncated_ = true;
            return 0;
        }
        bitBuffer_ |= uint32_t{in_[inPos_++]} << bitCount_;
        bitCount_ += 8;
    }
    const int value = static_cast<int>(bitBuffer_ & ((1u << need) - 1));
    bitBuffer_ >>= need;
    bitCount_ -= need;
    return value;
}

// Walks the code one bit at a time (codes are stored bit-reversed in the
// stream, so the first bit is the most significant of the code). Returns
// the symbol, or -1 for a code that is not in the table or a cut stream.
int Inflater::decode(const Code &code) {
    int value = 0;  // the code's bits so far
    int first = 0;  // first code of the current length
    int index = 0;  // index of the first code of that length in symbol[]
    for (int len = 1; len <= kMaxBits; ++len) {
        value |= bits(1);
        if (truncated_) return -1;
        const int count = code.count[len];
        if (value - count < first) return code.symbol[index + (value - first)];
        index += count;
        first += count;
        first <<= 1;
        value <<= 1;
    }
    return -1;
}

// Builds the table from code lengths. Returns 0 for a complete code, a
// positive number for an incomplete one, -1 for an over-subscribed one.
int Inflater::build(Code &code, const uint8_t *lengths, int n) {
    for (auto &c : code.count) c = 0;
    for (int s = 0; s < n; ++s) ++code.count[lengths[s]];
    if (code.count[0] == n) return 0;  // no codes: complete, but nothing can be decoded
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= code.count[len];
        if (left < 0) return -1;
    }
    uint16_t offsets[kMaxBits + 1];
    offsets[1] = 0;
    for (int len = 1; len < kMaxBits; ++len) offsets[len + 1] = offsets[len] + code.count[len];
    for (int s = 0; s < n; ++s) {
        if (lengths[s] != 0) code.symbol[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
    }
    return left;
}

bool Inflater::flush() {
    const size_t pending = out_ - flushed_;
    if (pending == 0) return true;
    const size_t start = flushed_ & (kWindowSize - 1);
    flushed_ = out_;
    return sink_(context_, window_ + start, pending);
}

bool Inflater::put(uint8_t byte) {
    if (out_ == maxOutput_) {
        putFailure_ = Result::kTooLong;
        return false;
    }
    window_[out_ & (kWindowSize - 1)] = byte;
    ++out_;
    // flushed_ is always a multiple of the window size before the last run,
    // so a full window is one contiguous run.
    if (out_ - flushed_ == kWindowSize && !flush()) {
        putFailure_ = Result::kSinkRefused;
        return false;
    }
    return true;
}

Inflater::Result Inflater::stored() {
    bitBuffer_ = 0;  // a stored block starts at a byte boundary
    bitCount_ = 0;
    if (inLength_ - inPos_ < 4) return Result::kTruncated;
    const unsigned len = in_[inPos_] | unsigned{in_[inPos_ + 1]} << 8;
    const unsigned inverse = in_[inPos_ + 2] | unsigned{in_[inPos_ + 3]} << 8;
    inPos_ += 4;
    if (len != (~inverse & 0xFFFFu)) return Result::kBadData;
    if (inLength_ - inPos_ < len) return Result::kTruncated;
    for (unsigned i = 0; i < len; ++i) {
        if (!put(in_[inPos_++])) return putFailure_;
    }
    return Result::kOk;
}

Inflater::Result Inflater::codes() {
    for (;;) {
        int symbol = decode(lengthCode_);
        if (symbol < 0) return truncated_ ? Result::kTruncated : Result::kBadData;
        if (symbol < 256) {
            if (!put(static_cast<uint8_t>(symbol))) return putFailure_;
            continue;
        }
        if (symbol == 256) return Result::kOk;
        symbol -= 257;
        if (symbol >= 29) return Result::kBadData;
        const size_t length = kLengthBase[symbol] + static_cast<size_t>(bits(kLengthExtra[symbol]));
        symbol = decode(distanceCode_);
        if (symbol < 0) return truncated_ ? Result::kTruncated : Result::kBadData;
        if (symbol >= 30) return Result::kBadData;
        const size_t distance =
            kDistanceBase[symbol] + static_cast<size_t>(bits(kDistanceExtra[symbol]));
        if (truncated_) return Result::kTruncated;
        if (distance > out_) return Result::kBadData;  // before the start of the stream
        if (distance > kWindowSize) return Result::kTooFar;
        for (size_t i = 0; i < length; ++i) {
            if (!put(window_[(out_ - distance) & (kWindowSize - 1)])) return putFailure_;
        }
    }
}

Inflater::Result Inflater::fixedTables() {
    uint8_t lengths[kMaxLengthCodes];
    int s = 0;
    for (; s < 144; ++s) lengths[s] = 8;
    for (; s < 256; ++s) lengths[s] = 9;
    for (; s < 280; ++s) lengths[s] = 7;
    for (; s < kMaxLengthCodes; ++s) lengths[s] = 8;
    build(lengthCode_, lengths, kMaxLengthCodes);
    for (s = 0; s < kMaxDistanceCodes; ++s) lengths[s] = 5;
    build(distanceCode_, lengths, kMaxDistanceCodes);
    return Result::kOk;
}

Inflater::Result Inflater::dynamicTables() {
    const int lengthCount = bits(5) + 257;
    const int distanceCount = bits(5) + 1;
    const int codeLengthCount = bits(4) + 4;
    if (truncated_) return Result::kTruncated;
    if (lengthCount > 286 || distanceCount > kMaxDistanceCodes) return Result::kBadData;

    uint8_t lengths[kMaxLengthCodes + kMaxDistanceCodes];
    for (int i = 0; i < 19; ++i) lengths[kCodeLengthOrder[i]] = 0;
    for (int i = 0; i < codeLengthCount; ++i) {
        lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(bits(3));
    }
    if (truncated_) return Result::kTruncated;
    // The code-length code goes in the length table for now.
    if (build(lengthCode_, lengths, 19) != 0) return Result::kBadData;

    for (int i = 0; i < lengthCount + distanceCount;) {
        int symbol = decode(lengthCode_);
        if (symbol < 0) return truncated_ ? Result::kTruncated : Result::kBadData;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        int times = 0;
        if (symbol == 16) {
            if (i == 0) return Result::kBadData;
            repeated = lengths[i - 1];
            times = 3 + bits(2);
        } else if (symbol == 17) {
            times = 3 + bits(3);
        } else {
            times = 11 + bits(7);
        }
        if (truncated_) return Result::kTruncated;
        if (i + times > lengthCount + distanceCount) return Result::kBadData;
        while (times-- > 0) lengths[i++] = repeated;
    }
    if (lengths[256] == 0) return Result::kBadData;  // no end-of-block code

    // Incomplete codes are allowed: a symbol outside them fails to decode.
    if (build(lengthCode_, lengths, lengthCount) < 0) return Result::kBadData;
    if (build(distanceCode_, lengths + lengthCount, distanceCount) < 0) return Result::kBadData;
    return Result::kOk;
}

Inflater::Result Inflater::run(const uint8_t *in, size_t length, size_t maxOutput, Sink sink,
                               void *context, size_t &produced) {
    in_ = in;
    inLength_ = length;
    inPos_ = 0;
    bitBuffer_ = 0;
    bitCount_ = 0;
    truncated_ = false;
    out_ = 0;
    flushed_ = 0;
    maxOutput_ = maxOutput;
    putFailure_ = Result::kOk;
    sink_ = sink;
    context_ = context;

    Result result = Result::kOk;
    for (bool last = false; !last && result == Result::kOk;) {
        last = bits(1) == 1;
        const int type = bits(2);
        if (truncated_) {
            result = Result::kTruncated;
            break;
        }
        switch (type) {
            case 0:
                result = stored();
                break;
            case 1:
                result = fixedTables();
                if (result == Result::kOk) result = codes();
                break;
            case 2:
                result = dynamicTables();
                if (result == Result::kOk) result = codes();
                break;
            default:
                result = Result::kBadData;
                break;
        }
    }
    if (result == Result::kOk && !flush()) result = Result::kSinkRefused;
    produced = flushed_;
    return result;
}

}  // namespace devcore
