// The write packer of the link client: cuts the next piece of a write to
// the size whose raw deflate fills one WRITE_Z request, guessed from the
// recent compression ratio, and packs it with zlib in the window the device
// decodes. A piece that does not shrink goes plain; after three such pieces
// in a row only every eighth is tried, on a 1 KiB sample first, and a piece
// whose bytes are spread like random data's is not deflated at all, so
// random data costs next to nothing.
//
// Ownership: a packer keeps only its guess of the ratio; the zlib state of
// a piece is borrowed from a process-wide pool for that piece. Thread-safety:
// that of its link client (the pool is shared safely).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vtl::link {

class WritePacker {
  public:
    // Whether a device announcing this deflate window can be written for.
    static bool decodable(int windowBits);
    // `maxInflated`: the most data one WRITE_Z may carry on this device.
    WritePacker(int windowBits, uint32_t maxInflated);
    ~WritePacker();
    WritePacker(const WritePacker &) = delete;
    WritePacker &operator=(const WritePacker &) = delete;

    // The next piece of the `available` bytes at `data`, for requests of
    // `chunk` bytes: returns how many bytes it covers, with `packed` holding
    // their deflate, or empty when they go plain (then at most `chunk`).
    uint32_t pack(const uint8_t *data, uint32_t available, uint32_t chunk,
                  std::vector<uint8_t> &packed);

    // Bytes given to deflate so far, samples and retries included: what
    // packing has cost.
    uint64_t deflatedBytes() const { return deflatedBytes_; }

    struct Deflater;  // a zlib deflate state (write_packer.cpp)

  private:
    int windowBits_;
    uint32_t maxInflated_;
    double ratio_ = 2.0;         // compression ratio of recent pieces
    int incompressibleRun_ = 0;  // pieces in a row that did not shrink
    uint64_t deflatedBytes_ = 0;
};

}  // namespace vtl::link
