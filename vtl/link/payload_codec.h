// The compressed forms of a link's data: write data packed as raw deflate
// for WRITE_Z (write_packer.h) and READ_Z answers decoded with zlib, each on
// while the device announces it and, once it turns out not to know it, off
// for the rest of the session.
//
// Ownership: owns its zlib streams. Thread-safety: that of its link client.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "link/host_protocol.h"
#include "link/line.h"
#include "link/operation.h"
#include "link/write_packer.h"

namespace vtl::link {

class PayloadCodec {
  public:
    PayloadCodec();
    ~PayloadCodec();
    PayloadCodec(const PayloadCodec &) = delete;
    PayloadCodec &operator=(const PayloadCodec &) = delete;

    // Turns on what the device `id` announces and decodes; off the rest.
    void adopt(const Identity &id);
    bool packsWrites() const { return packer_ != nullptr; }
    bool unpacksReads() const { return unpacker_ != nullptr; }

    // Sizes the next part of `piece` of the write `op` for requests of
    // `chunk` bytes and packs it: returns the bytes it covers, with `packed`
    // empty when they go plain.
    uint32_t pack(const Operation &op, const Piece &piece, uint32_t chunk,
                  std::vector<uint8_t> &packed, LinkStats &stats);
    // Takes a READ_Z answer's body into `out` (`length` bytes); nullptr when
    // good, else what is wrong with it.
    const char *unpackRead(std::span<const uint8_t> body, uint8_t *out, uint32_t length,
                           LinkStats &stats);
    // Turns compressed writes (or reads) off for the rest of the session:
    // the device announced `command` but does not know it. Traces it on
    // `line` for the operation `name`.
    void refuse(Command command, const Line &line, const std::string &name);

  private:
    struct Unpacker;
    std::unique_ptr<WritePacker> packer_;
    std::unique_ptr<Unpacker> unpacker_;
};

}  // namespace vtl::link
