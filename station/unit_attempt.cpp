// One unit attempt over the update engine.
#include "unit_attempt.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "boot_watch.h"
#include "devcore/sha256.h"
#include "engine/update_engine.h"
#include "outcome_record.h"
#include "platform/sleeper.h"
#include "regular_file.h"
#include "serial_sector.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

// The engine's step that refuses an image larger than the unit's flash.

std::string fileTime() {
    std::string t = vtlrecord::utcNow();  // 2026-12-17T04:53:10.123Z
    std::string out;
    for (char c : t)
        if (c != '-' && c != ':') out += c;
    return out;  // 20261217T045310.123Z
}

// The station's side of one attempt: the engine's lines go to the log file,
// its progress to the state object.
class AttemptReporter final : public vtlflash::UpdateReporter {
  public:
    // Only a reference to the setup is kept, so the setup must outlive the reporter. In runAttempt
    // it does, being the caller's object.
    AttemptReporter(const AttemptSetup &setup) : setup_(setup) {}
    ~AttemptReporter() override {
        if (log_) std::fclose(log_);
    }

    // The log file is named by channel, unit id and time, so it opens once
    // the id is known (or at the end, without one).
    void openLog(const std::string &unitId) {
        if (setup_.logDir.empty() || log_) return;
        logPath_ = setup_.logDir + "/" + fileNamePart(setup_.channel->name) + "_" +
                   (unitId.empty() ? "unknown" : unitId) + "_" + fileTime() + "_attempt" +
                   std::to_string(setup_.attempt) + ".log";
        std::string why;
        const int fd =
            vtlrecord::openRegularFile(logPath_, O_WRONLY | O_CREAT | O_TRUNC, 0644, why);
        log_ = fd < 0 ? nullptr : ::fdopen(fd, "w");
        if (!log_) {
            if (fd >= 0) ::close(fd);
            logError_ = "cannot write " + logPath_ + (why.empty() ? "" : ": " + why);
            logPath_.clear();
            return;
        }
        std::fwrite(pending_.data(), 1, pending_.size(), log_);
        std::fflush(log_);
        pending_.clear();
    }
    const std::string &logPath() const { return logPath_; }

    // The unit's identity: from the engine once the link is made, or asked
    // of the library by the station's hook.
    void device(const VTL_DeviceInfo &info) override {
        // A scratch record, used so that setIdentity puts the fields in the same form here as in
        // readIdentity.
        vtlrecord::UnitRecord fields;
        vtlrecord::setIdentity(fields, info);
        noteIdentity({fields.unitId, fields.jedecId, fields.flashSize});
    }
    // If the read fails, the identity stays unknown and empty; the afterConnect hook then refuses
    // the unit when a serial number is wanted.
    void setIdentity(int handle) {
        UnitIdentity found;
        if (readIdentity(handle, found)) noteIdentity(found);
    }
    bool identityKnown() const { return known_; }
    const UnitIdentity &identity() const { return identity_; }

    void line(std::string_view text) override {
        if (log_) {
            std::fwrite(text.data(), 1, text.size(), log_);
            std::fflush(log_);
        } else if (!setup_.logDir.empty()) {
            pending_.append(text);
        }
    }
    void start(uint64_t total) override {
        planned_ = total;
        setup_.state->updateChannel(setup_.channelIndex, [&](ChannelStatus &c) {
            c.bytesPlanned = total;
            c.bytesDone = 0;
            c.percent = 0;
        });
    }
    void step(const vtlflash::StepName &name) override {
        const std::string text = vtlflash::describeStep(name);
        setup_.state->updateChannel(setup_.channelIndex, [&](ChannelStatus &c) { c.step = text; });
    }
    void advance(uint64_t bytes) override {
        done_ += bytes;
        // At most a few updates a second: readers want news, not every block.
        const auto now = Clock::now();
        if (now - lastShown_ < std::chrono::milliseconds(200) && done_ < planned_) return;
        lastShown_ = now;
        const double seconds = std::chrono::duration<double>(now - started_).count();
        setup_.state->updateChannel(setup_.channelIndex, [&](ChannelStatus &c) {
            c.bytesDone = done_;
            c.percent = planned_ ? 100.0 * double(done_) / double(planned_) : 0;
            c.rate = seconds > 0 ? double(done_) / seconds : 0;
        });
    }

    void noteIdentity(const UnitIdentity &found) {
        // Known means that the unit's information was read, not that it has an id: unitId may
        // still be empty, and the log is then named "unknown".
        known_ = true;
        identity_ = found;
        openLog(identity_.unitId);
        setup_.state->updateChannel(setup_.channelIndex,
                                    [&](ChannelStatus &c) { c.unitId = identity_.unitId; });
    }

    const AttemptSetup &setup_;
    bool known_ = false;
    UnitIdentity identity_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point lastShown_{};
    uint64_t planned_ = 0, done_ = 0;
    std::string pending_;
    FILE *log_ = nullptr;
    std::string logPath_;
    std::string logError_;
};

}  // namespace

std::string fileNamePart(const std::string &text) {
    std::string out;
    for (char c : text) out += (std::isalnum((unsigned char)c) || c == '-' || c == '.') ? c : '_';
    if (out.empty()) return "channel";
    if (out.size() <= kLogNamePartMax) return out;
    // Too long for a file name with the rest of a log's name: its start and
    // a digest of the whole name, so two long names stay apart.
    uint8_t digest[devcore::kSha256Size];
    devcore::Sha256::digest(reinterpret_cast<const uint8_t *>(text.data()), text.size(), digest);
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return out.substr(0, kLogNamePartMax - 17) + "-" + hex;
}

// On failure returns false and leaves identity as it was.
bool readIdentity(int handle, UnitIdentity &identity) {
    VTL_DeviceInfo info{};
    info.size = sizeof info;
    if (VTL_GetDeviceInfoByHandle(handle, &info) != 0) return false;
    vtlrecord::UnitRecord fields;
    vtlrecord::setIdentity(fields, info);
    identity.unitId = fields.unitId;
    identity.jedecId = fields.jedecId;
    identity.flashSize = fields.flashSize;
    return true;
}

AttemptResult runAttempt(const AttemptSetup &setup) {
    const ChannelConfig &channel = *setup.channel;
    AttemptResult result;
    vtlrecord::UnitRecord &r = result.record;
    r.start = vtlrecord::utcNow();
    r.host = setup.host;
    r.channel = channel.name;
    r.port = channel.port;
    r.image = channel.options.imagePath;
    r.imageSha256 = setup.image->sha256;
    r.attempt = setup.attempt;
    r.retriesAllowed = setup.retries;
    const auto started = Clock::now();

    setup.state->updateChannel(setup.channelIndex, [&](ChannelStatus &c) {
        c.phase = ChannelPhase::kFlashing;
        c.step = "connection";
        c.attempt = setup.attempt;
        c.percent = 0;
        c.rate = 0;
        c.bytesDone = 0;
        c.unitId.clear();
        c.serial.reset();
    });

    AttemptReporter reporter(setup);
    UnitIdentity identity;
    std::string refusal;      // why the station refused the unit after connecting
    std::string serialError;  // why the serial number could not be written
    bool serialWritten = false;

    vtlflash::UpdateHooks hooks;
    // The engine refuses an image larger than the unit's flash itself; the
    // station adds its own rules for serial numbers.
    hooks.afterConnect = [&](int handle, const VTL_DeviceInfo *) {
        if (!reporter.identityKnown()) reporter.setIdentity(handle);
        identity = reporter.identity();
        result.unitId = identity.unitId;
        if (!setup.expectedUnitId.empty() && !identity.unitId.empty() &&
            identity.unitId != setup.expectedUnitId) {
            result.otherUnitId = identity.unitId;
            refusal = "unit " + identity.unitId + " answered, not unit " + setup.expectedUnitId;
            return false;
        }
        if (setup.db) {
            // The attempt's row, once the unit is known.
            linedb::Attempt row = setup.db->newAttempt(channel.name, setup.attempt);
            row.startedAt = r.start;
            row.unitId = identity.unitId;
            row.port = channel.port;
            row.image = channel.options.imagePath;
            row.imageSha256 = setup.image->sha256;
            row.retries = setup.retries;
            setup.db->started(row);
            result.dbRow = std::move(row);
        }
        if (setup.serial) {
            if (identity.unitId.empty()) {
                refusal = "the unit reports no id, so it cannot be given a serial number";
                return false;
            }
            if (identity.flashSize != 0 &&
                uint64_t(setup.serial->address) + kSerialSectorSize > identity.flashSize) {
                refusal = "the serial number's sector is beyond the unit's flash (" +
                          std::to_string(identity.flashSize) + " bytes)";
                return false;
            }
        }
        return true;
    };
    if (setup.serial) {
        hooks.beforeCompletion = [&](int handle) {
            // Committed to the unit before it is written to the unit.
            const auto number =
                setup.db ? setup.db->issue(identity.unitId, channel.name, setup.serial->reuseFailed,
                                           serialError)
                         : setup.journal->issue(identity.unitId, channel.name, serialError);
            if (!number) return false;
            result.serial = number;
            setup.state->updateChannel(setup.channelIndex, [&](ChannelStatus &c) {
                c.serial = number;
                c.step = "serial number";
            });
            serialWritten = writeSerialSector(handle, setup.serial->address, *number,
                                              setup.serial->format, serialError);
            return serialWritten;
        };
    }

    hooks.skipUnchanged = channel.options.skipUnchanged;
    // A unit cut off part-way must not be left with boot selection data that
    // names an image not yet written.
    hooks.selectionLast = true;

    vtlflash::PortJob job;
    // The copy read at the start, never the file as it is now.
    job.imagePath = setup.image->pinned ? setup.image->pinned->path() : channel.options.imagePath;
    job.portPath = channel.openPath();
    job.baudRate = channel.options.baudRate;
    job.updateFlag = 1;
    job.bootImageIndex = channel.options.bootImageIndex;
    vtlflash::setChecks(job, channel.options.verifyFlags);
    vtlflash::SystemSleeper sleeper;
    const vtlflash::UpdateOutcome outcome = vtlflash::runUpdate(job, reporter, sleeper, hooks);
    identity = reporter.identity();
    result.unitId = identity.unitId;
    reporter.openLog(identity.unitId);  // an attempt that never connected logs too

    r.end = vtlrecord::utcNow();
    r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    r.unitId = identity.unitId;
    r.jedecId = identity.jedecId;
    r.flashSize = identity.flashSize;
    r.serial = result.serial;
    vtlrecord::recordOutcome(r, outcome);
    // The station's own steps: the serial number's sector counts as written.
    if (serialWritten) {
        r.bytes += kSerialSectorSize;
        r.rate = r.seconds > 0 ? double(r.bytes) / r.seconds : 0;
    }
    if (!r.skipNote.empty()) reporter.line("vtl-station: " + r.skipNote + "\n");
    result.logPath = reporter.logPath();
    result.retryable = outcome.worthRetrying();
    if (!outcome.succeeded()) {
        using vtlflash::FailureReason;
        if (!refusal.empty()) {
            // The station refused the unit (UpdateHooks::afterConnect).
            r.failedStep = "identity check";
            r.message = refusal;
        } else if (!serialError.empty() ||
                   (setup.serial && outcome.failure == FailureReason::CompletionRefused)) {
            r.failedStep = "serial number";
            r.message = serialError;
        }
    }
    if (outcome.succeeded() && setup.boot) {
        // The unit is good once it proves it booted what it was given.
        setup.state->updateChannel(setup.channelIndex, [](ChannelStatus &c) { c.step = "boot"; });
        const int expectedImage = setup.image->combined ? channel.options.bootImageIndex : 0;
        const BootWatchResult boot = outcome.rebooted
                                         ? watchBoot(channel.port, *setup.boot, expectedImage)
                                         : BootWatchResult{.message = "the unit was not rebooted"};
        if (!boot.line.empty()) {
            r.bootLine = boot.line;
            r.bootSeconds = boot.seconds;
            r.bootImage = boot.image;
        }
        r.end = vtlrecord::utcNow();
        r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        reporter.line("vtl-station: boot: " + (boot.good ? boot.line : boot.message) + "\n");
        if (!boot.good) {
            r.result = "failed";
            r.failedStep = "boot";
            r.message = boot.message;
            result.retryable = true;
        }
    }
    if (!reporter.logError_.empty() && r.message.empty()) r.message = reporter.logError_;
    return result;
}

}  // namespace station
