#include "server/device_session.h"

#include <cstdio>
#include <variant>

#include "common/crc32.h"

namespace devsim {
namespace {

using std::chrono::milliseconds;
using vtl::link::Command;
using vtl::link::Status;

Status toStatus(FlashStatus s) {
    switch (s) {
        case FlashStatus::kOk:
            return Status::kOk;
        case FlashStatus::kOutOfRange:
            return Status::kOutOfRange;
        case FlashStatus::kFailed:
            return Status::kFlashFailed;
    }
    return Status::kFlashFailed;
}

// How far back a request counts as a repeat: half the sequence numbers.
constexpr uint64_t kRecentRequests = 128;

// Commands whose repetition must not repeat their effect.
bool changesState(uint8_t command) {
    switch (static_cast<Command>(command)) {
        case Command::kSetSpeed:
        case Command::kErase:
        case Command::kWrite:
        case Command::kWriteDeflate:
        case Command::kReboot:
            return true;
        default:
            return false;
    }
}

// Both ways of writing are one kind of change: a host mixes them within one
// operation, and a repeat of either must still be recognised after the other.
uint8_t changeKind(uint8_t command) {
    return command == static_cast<uint8_t>(Command::kWriteDeflate)
               ? static_cast<uint8_t>(Command::kWrite)
               : command;
}

// Where decoded WRITE_Z data goes: programmed run by run as it comes out of
// the decoder, as a device with one page buffer would.
struct ProgramSink {
    DeviceModel *model;
    uint32_t address;
    FlashStatus status = FlashStatus::kOk;
};

bool programRun(void *context, const uint8_t *data, size_t length) {
    auto *sink = static_cast<ProgramSink *>(context);
    sink->status = sink->model->write(sink->address, data, static_cast<uint32_t>(length));
    sink->address += static_cast<uint32_t>(length);
    return sink->status == FlashStatus::kOk;
}

}  // namespace

DeviceSession::DeviceSession(DeviceModel &model, Log log, uint32_t initialBaud,
                             uint16_t protocolVersion)
    : model_(model), log_(std::move(log)), readBuffer_(vtl::link::kMaxData), speed_(initialBaud) {
    const DeviceIdentity &id = model.identity();
    identity_.flashSize = id.flashSize;
    identity_.largeEraseUnit = id.largeEraseUnit;
    identity_.smallEraseUnit = id.smallEraseUnit;
    identity_.largeEraseMs = id.largeEraseMs;
    identity_.smallEraseMs = id.smallEraseMs;
    identity_.pageProgramUs = id.pageProgramUs;
    identity_.version = protocolVersion;
    if (protocolVersion >= 2) {
        identity_.capabilities = vtl::link::kCapDigest | vtl::link::kCapWriteDeflate;
        identity_.maxInflated = vtl::link::kMaxInflated;
        identity_.deflateWindowBits = devcore::Inflater::kWindowBits;
        identity_.digestKiBPerSec = id.digestKiBPerSec;
    }
}

void DeviceSession::handleDigest(const vtl::link::DigestRequest &r, uint8_t sequence) {
    uint8_t digest[vtl::link::kDigestSize];
    const Status s = toStatus(model_.digest(r.address, r.length, digest));
    answer(static_cast<uint8_t>(Command::kDigest), sequence, s,
           s == Status::kOk ? std::span<const uint8_t>(digest) : std::span<const uint8_t>());
}

// The range is checked before anything is programmed; a stream that does
// not decode to exactly `length` bytes is refused as malformed (the frame's
// CRC makes that a host fault, and the host's digest check finds whatever
// was programmed before the fault showed).
void DeviceSession::handleWriteDeflate(const vtl::link::WriteDeflateRequest &r, uint8_t sequence) {
    const uint8_t command = static_cast<uint8_t>(Command::kWriteDeflate);
    if (uint64_t{r.address} + r.length > model_.flashSize()) {
        answer(command, sequence, Status::kOutOfRange);
        return;
    }
    ProgramSink sink{&model_, r.address};
    size_t produced = 0;
    const auto result =
        inflater_.run(r.data.data(), r.data.size(), r.length, programRun, &sink, produced);
    if (result == devcore::Inflater::Result::kSinkRefused) {
        answer(command, sequence, toStatus(sink.status));
    } else if (result != devcore::Inflater::Result::kOk || produced != r.length) {
        answer(command, sequence, Status::kBadRequest);
    } else {
        answer(command, sequence, Status::kOk);
    }
}

void DeviceSession::log(const std::string &line) const {
    if (log_) log_(line);
}

bool DeviceSession::listening(Clock::time_point now) const {
    return session_ == 0 || now - lastGood_ > milliseconds(vtl::link::kSessionIdleMs);
}

void DeviceSession::receive(const uint8_t *data, size_t length, Clock::time_point now) {
    if (length == 0) return;
    decoder_.push(data, length);
    lastByte_ = now;
    while (auto frame = decoder_.next()) handle(*frame, now);
}

// A frame's bytes come back to back; a frame start followed by silence was
// false or lost its rest (a host that flushed its queue mid-frame, say).
// Without this, such a start would swallow the host's next small frames
// until its announced length was reached. Only silence counts: bytes that
// come late because this side was slow to take them arrive all at once.
void DeviceSession::dropStalledFrame(Clock::time_point now) {
    if (!decoder_.midFrame() || now - lastByte_ <= milliseconds(vtl::link::kFrameGapMs)) return;
    decoder_.skipFrameStart();
    while (auto frame = decoder_.next()) handle(*frame, now);
}

void DeviceSession::tick(Clock::time_point now) {
    dropStalledFrame(now);
    if (confirmBy_ && now >= *confirmBy_) {
        confirmBy_.reset();
        log("speed " + std::to_string(speed_) + " baud not confirmed; back at " +
            std::to_string(previousSpeed_) + " baud");
        speed_ = previousSpeed_;
    }
}

std::optional<DeviceSession::Clock::time_point> DeviceSession::nextDeadline() const {
    std::optional<Clock::time_point> next = confirmBy_;
    if (decoder_.midFrame()) {
        const auto stall = lastByte_ + milliseconds(vtl::link::kFrameGapMs) + milliseconds(1);
        if (!next || stall < *next) next = stall;
    }
    return next;
}

SessionOutput DeviceSession::takeOutput() {
    SessionOutput out = std::move(output_);
    output_ = SessionOutput{};
    return out;
}

void DeviceSession::speedSwitched(Clock::time_point now) {
    if (pendingSpeed_ == 0) return;
    previousSpeed_ = speed_;
    speed_ = pendingSpeed_;
    pendingSpeed_ = 0;
    confirmBy_ = now + milliseconds(vtl::link::kSpeedConfirmMs);
    log("speed " + std::to_string(speed_) + " baud");
}

void DeviceSession::answer(uint8_t command, uint8_t sequence, Status status,
                           std::span<const uint8_t> body) {
    vtl::link::encodeResponse(static_cast<Command>(command), sequence, status, body, output_.bytes);
}

void DeviceSession::handle(const vtl::link::Frame &frame, Clock::time_point now) {
    if (frame.command & vtl::link::kResponseBit) return;  // an echo or another device's answer
    lastGood_ = now;
    confirmBy_.reset();  // a good frame at the new speed confirms it

    vtl::link::Request request;
    Status decoded = vtl::link::decodeRequest(frame, request);
    // A version 1 device knows none of the later commands.
    if (identity_.version < 2 && frame.command > static_cast<uint8_t>(Command::kBye)) {
        decoded = Status::kUnknownCommand;
    }
    if (decoded != Status::kOk) {
        answer(frame.command, frame.sequence, decoded);
        return;
    }

    ++requests_;
    Record &record = records_[frame.sequence];
    uint32_t check = 0;
    const size_t answerStart = output_.bytes.size();
    if (changesState(frame.command)) {
        check = vtl::crc32(frame.payload.data(), frame.payload.size());
        if (record.valid && record.command == frame.command && record.check == check &&
            requests_ - record.received <= kRecentRequests) {
            ++duplicates_;
            output_.bytes.insert(output_.bytes.end(), record.answer.begin(), record.answer.end());
            return;
        }
        for (Record &each : records_) {
            if (changeKind(each.command) != changeKind(frame.command)) each.valid = false;
        }
    }

    std::visit(
        [&](const auto &r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, vtl::link::SyncRequest>) {
                if (model_.consumeMuteSync()) return;
                if (r.session != session_) {
                    session_ = r.session;
                    ++connections_;
                    for (Record &each : records_) each.valid = false;
                    output_.bytes.clear();
                    output_.discardQueued = true;
                    char line[96];
                    std::snprintf(line, sizeof line, "connection %d at %u baud (session %08x)",
                                  connections_, speed_, session_);
                    log(line);
                }
                answer(frame.command, frame.sequence, Status::kOk,
                       vtl::link::encodeSyncBody(r.token, identity_));
            } else if constexpr (std::is_same_v<T, vtl::link::SetSpeedRequest>) {
                if (r.baud < vtl::link::kMinBaud || r.baud > vtl::link::kMaxBaud) {
                    answer(frame.command, frame.sequence, Status::kBadSpeed);
                } else {
                    answer(frame.command, frame.sequence, Status::kOk);
                    pendingSpeed_ = r.baud;
                    output_.speedAfter = r.baud;
                }
            } else if constexpr (std::is_same_v<T, vtl::link::EraseRequest>) {
                if (r.unit != identity_.largeEraseUnit && r.unit != identity_.smallEraseUnit) {
                    answer(frame.command, frame.sequence, Status::kBadRequest);
                } else {
                    answer(frame.command, frame.sequence,
                           toStatus(model_.erase(r.address, r.length, r.unit)));
                }
            } else if constexpr (std::is_same_v<T, vtl::link::WriteRequest>) {
                answer(frame.command, frame.sequence,
                       toStatus(model_.write(r.address, r.data.data(),
                                             static_cast<uint32_t>(r.data.size()))));
            } else if constexpr (std::is_same_v<T, vtl::link::ReadRequest>) {
                const Status s = toStatus(model_.read(r.address, readBuffer_.data(), r.length));
                if (s == Status::kOk) {
                    answer(frame.command, frame.sequence, s, {readBuffer_.data(), r.length});
                } else {
                    answer(frame.command, frame.sequence, s);
                }
            } else if constexpr (std::is_same_v<T, vtl::link::RebootRequest>) {
                log("reboot: " + model_.reboot());
                answer(frame.command, frame.sequence, Status::kOk);
            } else if constexpr (std::is_same_v<T, vtl::link::DigestRequest>) {
                handleDigest(r, frame.sequence);
            } else if constexpr (std::is_same_v<T, vtl::link::WriteDeflateRequest>) {
                handleWriteDeflate(r, frame.sequence);
            } else if constexpr (std::is_same_v<T, vtl::link::ReadDeflateRequest>) {
                answer(frame.command, frame.sequence, Status::kUnknownCommand);
            } else if constexpr (std::is_same_v<T, vtl::link::ByeRequest>) {
                if (session_ != 0) log("connection " + std::to_string(connections_) + " closed");
                session_ = 0;
                answer(frame.command, frame.sequence, Status::kOk);
            }
        },
        request);

    if (changesState(frame.command)) {
        record.valid = true;
        record.command = frame.command;
        record.check = check;
        record.received = requests_;
        record.answer.assign(output_.bytes.begin() + static_cast<std::ptrdiff_t>(answerStart),
                             output_.bytes.end());
    }
}

}  // namespace devsim
