// Raw-deflate decoder (RFC 1951) for a device with little RAM.
//
// Decodes one complete compressed stream held in memory (a request's
// payload) and hands its output to a sink in runs, in order, as the window
// fills: the output never needs to exist in one piece, so a device can
// program flash page by page while decoding. Back-references reach at most
// kWindowSize bytes back, so the host must compress with a window of at most
// that size (zlib: windowBits -12); a stream that reaches further is refused.
//
// Freestanding: no heap, no exceptions, no operating system. The state is
// the object (two code tables, about 1.3 KiB) and a window of kWindowSize
// bytes that the owner lends it: a device shares it with a buffer it needs
// only between streams. Thread-safety: one object per user; run() may be
// called again for the next stream.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace devcore {

class Inflater {
  public:
    static constexpr unsigned kWindowBits = 12;
    static constexpr size_t kWindowSize = size_t{1} << kWindowBits;

    enum class Result : uint8_t {
        kOk,
        kTruncated,    // the input ended inside the stream
        kBadData,      // not a valid raw-deflate stream
        kTooFar,       // a back-reference beyond the window (the host's window is too large)
        kTooLong,      // more output than the caller allows
        kSinkRefused,  // the sink returned false
    };

    // Receives each run of output; returns false to stop decoding.
    using Sink = bool (*)(void *context, const uint8_t *data, size_t length);

    // `window` (kWindowSize bytes) must outlive the object; its contents
    // change only during run().
    explicit Inflater(uint8_t *window) : window_(window) {}

    // Decodes the stream in [in, in+length); `produced` gets the number of
    // bytes handed to the sink (also on failure). Input after the final
    // block is ignored.
    Result run(const uint8_t *in, size_t length, size_t maxOutput, Sink sink, void *context,
               size_t &produced);

  private:
    static constexpr int kMaxBits = 15;
    static constexpr int kMaxLengthCodes = 288;
    static constexpr int kMaxDistanceCodes = 30;

    // Canonical Huffman code: how many codes of each length, and the
    // symbols ordered by code.
    struct Code {
        uint16_t count[kMaxBits + 1];
        uint16_t symbol[kMaxLengthCodes];
    };

    int bits(int need);
    int decode(const Code &code);
    static int build(Code &code, const uint8_t *lengths, int n);
    bool put(uint8_t byte);
    bool flush();
    Result stored();
    Result codes();
    Result fixedTables();
    Result dynamicTables();

    const uint8_t *in_ = nullptr;
    size_t inLength_ = 0;
    size_t inPos_ = 0;
    uint32_t bitBuffer_ = 0;
    int bitCount_ = 0;
    bool truncated_ = false;

    size_t out_ = 0;      // bytes decoded in this stream
    size_t flushed_ = 0;  // bytes handed to the sink
    size_t maxOutput_ = 0;
    Result putFailure_ = Result::kOk;
    Sink sink_ = nullptr;
    void *context_ = nullptr;

    Code lengthCode_;
    Code distanceCode_;
    uint8_t *window_;
};

}  // namespace devcore
