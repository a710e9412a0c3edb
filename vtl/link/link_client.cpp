#include "link/link_client.h"

#include <algorithm>
#include <cstring>

#include "common/trace.h"
#include "devcore/sha256.h"
#include "link/block_digest.h"
#include "link/transfer.h"

namespace vtl::link {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

long long toMs(Clock::TimePoint::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
}

}  // namespace

LinkClient::LinkClient(std::unique_ptr<SerialPort> port, uint32_t baud, std::string label,
                       Clock &clock)
    : line_(std::move(port), baud, std::move(label), clock) {}

LinkClient::~LinkClient() {
    close();
}

Status LinkClient::connect() {
    const auto start = line_.now();
    line_.startSession();
    // A port server's fresh connection holds nothing of an earlier one (the
    // server opens its line for it), so no purge, which would cost a round
    // trip: what arrives before the SYNC's answer is skipped anyway.
    const bool remote = line_.extraLatency().count() > 0;
    if (remote) line_.discardReceived();
    if (!line_.synchronise(kSyncAttempts, start + milliseconds(kConnectPatienceMs), !remote)) {
        if (line_.portError() != 0 || line_.flooded()) return fail(line_.lineFailureText());
        return fail(format("no answer from a device at %u baud (%d SYNC attempts in %lld ms)",
                           line_.baud(), line_.syncAttempts(), toMs(line_.now() - start)));
    }
    const Identity &id = line_.identity();
    // A later version keeps what earlier ones have; what it adds comes with
    // capability bits.
    if (id.version < kOldestProtocolVersion) {
        return fail(format("the device speaks link protocol %u, this library %u to %u", id.version,
                           kOldestProtocolVersion, kProtocolVersion));
    }
    line_.adopt(id);
    knowledge_.clear();
    codec_.adopt(id);
    line_.setWindow(std::clamp<int>(id.window, 1, kWindow));
    connected_ = true;
    trace(kTraceOperations,
          "%s: connected at %u baud: protocol %u, flash %u bytes, erase units %u/%u, worst case "
          "%u/%u ms, %u us per page, capabilities 0x%X",
          line_.label().c_str(), line_.baud(), id.version, id.flashSize, id.largeEraseUnit,
          id.smallEraseUnit, id.largeEraseMs, id.smallEraseMs, id.pageProgramUs, id.capabilities);
    return {};
}

Status LinkClient::resync() {
    if (!line_.isOpen()) return fail("resynchronise: the link is closed");
    ++line_.stats().resyncs;
    if (!line_.synchronise(kSyncAttempts, line_.now() + line_.stallAllowance(), true)) {
        if (line_.flooded()) return fail("resynchronise: " + line_.lineFailureText());
        line_.noteLost();
        return fail(format("resynchronise: no answer from the device at %u baud", line_.baud()));
    }
    trace(kTraceOperations, "%s: resynchronised at %u baud", line_.label().c_str(), line_.baud());
    return {};
}

Status LinkClient::changeSpeed(uint32_t baud) {
    const std::string name = format("speed change to %u baud", baud);
    if (!line_.isOpen() || !connected_) return fail(name + ": the link is not connected");
    if (baud < kMinBaud || baud > kMaxBaud) {
        return fail(
            format("%s: unsupported baud rate (%u to %u)", name.c_str(), kMinBaud, kMaxBaud));
    }
    const uint32_t old = line_.baud();
    if (baud == old) return resync();

    line_.discardQueued();
    const uint8_t seq = line_.nextSequence();
    if (!line_.send(encodeRequest(SetSpeedRequest{baud}, seq), "SET_SPEED")) {
        return fail(name + ": port error: " + line_.portErrorText());
    }
    const auto deadline =
        line_.now() + line_.exchangeTime(Command::kSetSpeed) + milliseconds(kReplyMarginMs);
    std::optional<DeviceStatus> status;
    while (!status) {
        Frame f;
        const Line::Rx rx = line_.receive(f, deadline);
        if (rx == Line::Rx::kError) return fail(name + ": " + line_.lineFailureText());
        if (rx == Line::Rx::kTimeout) return fallBack(old, name, "no answer to the request");
        const auto r = decodeResponse(f);
        if (r && r->command == Command::kSetSpeed && r->sequence == seq) status = r->status;
    }
    if (*status != DeviceStatus::kOk) return fail(name + ": " + statusText(*status));
    // Over a network the device must hear the first SYNC at the new speed
    // within its confirmation time (kSpeedConfirmMs) of its switch: the SYNC
    // follows the server's speed request at once, with no wait for the
    // server's answer or a purge of its queues between (a round trip each);
    // what arrives meanwhile is skipped, and the SYNC's token tells its
    // answer apart. A local port is flushed as before (no round trip).
    if (Status s = line_.requestPortSpeed(baud); !s.ok()) {
        return fallBack(old, name, "this port: " + s.message());
    }
    const bool remote = line_.extraLatency().count() > 0;
    if (remote) line_.discardReceived();
    if (!line_.synchronise(kSyncAttempts, line_.now(), !remote)) {
        return fallBack(old, name, "no answer at the new speed");
    }
    if (Status s = line_.confirmPortSpeed(); !s.ok()) {
        return fallBack(old, name, "this port: " + s.message());
    }
    trace(kTraceOperations, "%s: now at %u baud", line_.label().c_str(), line_.baud());
    return {};
}

// The device may already be at the new speed; it goes back to the old one
// when no good frame reaches it there within kSpeedConfirmMs.
Status LinkClient::fallBack(uint32_t old, const std::string &name, const std::string &why) {
    line_.returnToSpeed(old);
    ++line_.stats().resyncs;
    const bool back = line_.synchronise(
        kSyncAttempts, line_.now() + milliseconds(kSpeedConfirmMs + kSpeedFallbackMarginMs), true);
    return fail(name + ": " + why +
                (back ? format("; link back at %u baud", old)
                      : format("; no answer at %u baud either: link lost", old)));
}

Status LinkClient::checkRange(const Operation &op) {
    if (!line_.isOpen() || !connected_) return fail(op.name + ": the link is not connected");
    if (op.splittable() && op.length > kMaxTransfer) {
        return fail(format("%s: more than %u bytes in one call", op.name.c_str(), kMaxTransfer));
    }
    uint64_t end = uint64_t{op.address} + op.length;
    if (op.kind == OperationKind::kErase) {
        if (op.unit == 0) return fail(op.name + ": the device announced no erase unit");
        end = (end + op.unit - 1) / op.unit * op.unit;
    }
    if (op.length > 0 && end > line_.identity().flashSize) {
        return fail(format("%s: address beyond flash (the device has %u bytes)", op.name.c_str(),
                           line_.identity().flashSize));
    }
    return {};
}

Status LinkClient::run(const Operation &op) {
    if (Status s = checkRange(op); !s.ok()) return s;
    if (op.length == 0 && op.kind != OperationKind::kReboot) return {};
    // A lost link is asked first whether the device is back (briefly), so
    // that an operation on a dead device does not wait out its answer time
    // again.
    if (line_.lost()) {
        ++line_.stats().resyncs;
        if (!line_.synchronise(kSyncAttempts, line_.now() + line_.stallAllowance(), true)) {
            if (line_.flooded()) return fail(op.name + ": " + line_.lineFailureText());
            return fail(op.name + ": no answer from the device (link lost)");
        }
    }
    return Transfer(line_, codec_, op).run();
}

Status LinkClient::erase(uint32_t address, uint32_t length, uint32_t unit) {
    Operation op{OperationKind::kErase, Command::kErase, address, length,
                 format("erase 0x%08X+%u in %u KiB units", address, length, unit / 1024)};
    op.unit = unit;
    Status status = run(op);
    if (length > 0 && unit > 0) {
        const uint64_t begin = address / unit * uint64_t{unit};
        const uint64_t end = (uint64_t{address} + length + unit - 1) / unit * unit;
        if (status.ok()) {
            knowledge_.noteErased(begin, end);
        } else {
            knowledge_.forget(begin, end);  // a failed erase may have done any part of it
        }
    }
    return status;
}

Status LinkClient::digest(uint32_t address, uint32_t length, uint8_t out[kDigestSize]) {
    Operation op{OperationKind::kDigest, Command::kDigest, address, length,
                 format("digest 0x%08X+%u", address, length)};
    op.target = out;
    if (!line_.identity().has(kCapDigest))
        return fail(op.name + ": the device has no digest command");
    if (Status s = checkRange(op); !s.ok()) return s;
    if (length == 0) {
        devcore::Sha256::digest(nullptr, 0, out);
        return {};
    }
    return run(op);
}

Status LinkClient::digests(const uint32_t *addresses, const uint32_t *lengths, uint32_t count,
                           uint8_t *out) {
    if (count == 0) return {};
    Operation op{OperationKind::kDigest, Command::kDigest, addresses[0], 0,
                 format("digests of %u ranges from 0x%08X", count, addresses[0])};
    op.target = out;
    op.partial = true;
    if (!line_.identity().has(kCapDigest))
        return fail(op.name + ": the device has no digest command");
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Operation one{OperationKind::kDigest, Command::kDigest, addresses[i], lengths[i], op.name};
        if (Status s = checkRange(one); !s.ok()) return s;
        if (lengths[i] == 0) {
            devcore::Sha256::digest(nullptr, 0, out + size_t{i} * kDigestSize);
            continue;
        }
        op.pieces.push_back({addresses[i], lengths[i], 0, i});
        total += lengths[i];
    }
    if (op.pieces.empty()) return {};
    // The whole hashing time counts towards the operation's cap.
    op.length = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    return Transfer(line_, codec_, op).run();
}

Status LinkClient::write(uint32_t address, const uint8_t *data, uint32_t length) {
    Operation op{OperationKind::kWrite, Command::kWrite, address, length,
                 format("write 0x%08X+%u", address, length)};
    op.source = data;
    if (data == nullptr && length > 0) return fail(op.name + ": no data");
    if (Status s = checkRange(op); !s.ok()) return s;
    if (length == 0) return {};
    op.partial = true;
    op.pieces = knowledge_.piecesToSend(address, data, length);
    for (const auto &p : op.pieces) length -= p.length;
    line_.stats().bytesSkipped += length;
    op.compress = codec_.packsWrites();
    Digest trailing{};
    bool trailingGood = false;
    if (line_.identity().has(kCapDigest)) {
        op.digestOut = trailing.data();
        op.digestGood = &trailingGood;
    }
    Status status = run(op);
    if (status.ok()) status = verifyWritten(op, trailingGood ? &trailing : nullptr);
    if (!status.ok()) {
        knowledge_.forget(address, uint64_t{address} + op.length);
        return status;
    }
    knowledge_.noteWritten(address, data, op.length);
    return {};
}

// The flash must hold what was written: the device's digest of the range
// (or, from a device without one, the range read back) against the data.
Status LinkClient::verifyWritten(const Operation &op, const Digest *trailing) {
    bool same = false;
    const char *how = "its digest";
    if (trailing != nullptr) same = *trailing == blockSha256(op.source, op.length);
    // A digest that travelled behind the writes may have been taken before a
    // lost write's resend reached the flash: a mismatch is asked again now
    // that every write is answered, and only that answer decides.
    if (same) return {};
    if (line_.identity().has(kCapDigest)) {
        Digest device;
        if (Status s = digest(op.address, op.length, device.data()); !s.ok()) {
            return fail(op.name + ": the written range could not be checked: " + s.message());
        }
        same = device == blockSha256(op.source, op.length);
    } else {
        how = "what it reads back";
        std::vector<uint8_t> back(op.length);
        Operation readBack{OperationKind::kRead, Command::kRead, op.address, op.length,
                           op.name + " (read back)"};
        readBack.target = back.data();
        if (Status s = run(readBack); !s.ok()) return s;
        same = std::memcmp(back.data(), op.source, op.length) == 0;
    }
    if (same) return {};
    return fail(op.name + ": the flash does not hold the data written (" + how +
                " differs): the range was probably not erased, or the flash failed");
}

Status LinkClient::read(uint32_t address, uint8_t *data, uint32_t length) {
    Operation op{OperationKind::kRead, Command::kRead, address, length,
                 format("read 0x%08X+%u", address, length)};
    op.target = data;
    if (data == nullptr && length > 0) return fail(op.name + ": no buffer");
    if (length == 0) return run(op);
    if (!line_.identity().has(kCapDigest)) return readTwice(op);
    return readChecked(op);
}

// Two reads that agree are taken; on a mismatch a third read decides (the
// one of the first two it equals), else the read fails. A device without
// digests gives the host no other check of what crosses the line.
Status LinkClient::readTwice(const Operation &op) {
    if (Status s = checkRange(op); !s.ok()) return s;
    std::vector<std::vector<uint8_t>> reads;
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
        if (Status s = run(op); !s.ok()) return s;
        const std::vector<uint8_t> got(op.target, op.target + op.length);
        if (std::find(reads.begin(), reads.end(), got) != reads.end()) return {};
        if (!reads.empty()) {
            ++line_.stats().readMismatches;
            trace(kTraceErrors, "%s: %s: read %d differs from the earlier read(s)",
                  line_.label().c_str(), op.name.c_str(), attempt);
        }
        reads.push_back(got);
    }
    std::memset(op.target, 0, op.length);
    return fail(
        format("%s: %d reads of the range gave %d different contents: the device reads "
               "its flash unreliably",
               op.name.c_str(), kReadAttempts, kReadAttempts));
}

Status LinkClient::answeredFromMemory(const Operation &op, const char *why) {
    ++line_.stats().readsFromMemory;
    trace(kTraceOperations, "%s: %s: %s", line_.label().c_str(), op.name.c_str(), why);
    return {};
}

// A read checked against the device's digest: from what this handle knows
// the range holds when the digest confirms it, otherwise over the line,
// again (a bounded number of times) while the bytes differ from the digest.
Status LinkClient::readChecked(const Operation &op) {
    if (Status s = checkRange(op); !s.ok()) return s;
    Digest device;
    bool haveDigest = false;
    auto takeDigest = [&]() -> Status {
        if (Status s = digest(op.address, op.length, device.data()); !s.ok()) {
            return fail(op.name + ": " + s.message());
        }
        haveDigest = true;
        return {};
    };
    if (line_.identity().has(kCapDigest) && knowledge_.verified(op.address, op.length, op.target)) {
        // Written and confirmed by the device's digest on this handle, and
        // not touched since: asking again would tell nothing new.
        return answeredFromMemory(op, "just written and verified on this handle");
    }
    std::vector<uint8_t> known;
    if (knowledge_.known(op.address, op.length, known)) {
        if (Status s = takeDigest(); !s.ok()) return s;
        if (device == blockSha256(known.data(), known.size())) {
            std::memcpy(op.target, known.data(), op.length);
            return answeredFromMemory(op, "contents known and confirmed by the device's digest");
        }
    }
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
        // A fresh digest for every repeat: the wrong one may have been the
        // digest's answer rather than the data. It goes right behind the
        // last read, in the same window (no round trip of its own); asked
        // again alone when its answer did not come.
        const bool needDigest = !haveDigest || attempt > 1;
        Operation reading = op;
        bool trailingGood = false;
        if (needDigest) {
            reading.digestOut = device.data();
            reading.digestGood = &trailingGood;
        }
        if (Status s = run(reading); !s.ok()) return s;
        if (needDigest && !trailingGood) {
            if (Status s = takeDigest(); !s.ok()) return s;
        }
        haveDigest = true;
        if (device == blockSha256(op.target, op.length)) return {};
        ++line_.stats().readMismatches;
        trace(kTraceErrors,
              "%s: %s: the bytes received differ from the device's digest (read %d of %d)",
              line_.label().c_str(), op.name.c_str(), attempt, kReadAttempts);
    }
    // Nothing of what arrived is offered as flash contents.
    std::memset(op.target, 0, op.length);
    return fail(
        format("%s: the bytes received differ from the device's digest of its flash in %d "
               "reads: the device reads its flash unreliably",
               op.name.c_str(), kReadAttempts));
}

Status LinkClient::reboot() {
    return run(Operation{OperationKind::kReboot, Command::kReboot, 0, 0, "reboot"});
}

void LinkClient::close() {
    if (!line_.isOpen()) return;
    if (connected_) {
        // Tell the device the session is over, so that it listens for the
        // next host at any speed. Nobody waits for long on a closing link.
        const uint8_t seq = line_.nextSequence();
        if (line_.send(encodeRequest(ByeRequest{}, seq), "BYE")) {
            const auto deadline =
                line_.now() + line_.exchangeTime(Command::kBye) + milliseconds(kSyncQuietMs);
            Frame f;
            while (line_.receive(f, deadline) == Line::Rx::kFrame) {
                const auto r = decodeResponse(f);
                if (r && r->command == Command::kBye && r->sequence == seq) break;
            }
        }
        connected_ = false;
    }
    line_.close();
}

}  // namespace vtl::link
