#include "report/tool_worker.h"

#include <chrono>
#include <cstdlib>

#include "engine/update_engine.h"
#include "engine/update_worker.h"
#include "outcome_record.h"

namespace vtlflash {
namespace {

// The tool's reporter: device lines to standard output as they come,
// progress and the outcome to the device's account in the progress report.
class ToolReporter final : public UpdateReporter {
  public:
    ToolReporter(const WorkerPlatform &platform, const PortJob &job)
        : platform_(platform), job_(job) {
        if (platform_.record) record_.start = vtlrecord::utcNow();
    }

    void line(std::string_view text) override { platform_.out.write(text); }
    void start(uint64_t totalBytes) override { platform_.progress.start(totalBytes); }
    void step(const StepName &name) override { platform_.progress.step(name); }
    void attemptFailed(int attempt, const char *reason) override {
        platform_.progress.attemptFailed(attempt, reason);
    }
    void advance(uint64_t bytes) override { platform_.progress.advance(bytes); }
    void device(const VTL_DeviceInfo &info) override {
        if (platform_.record) vtlrecord::setIdentity(record_, info);
    }

    void finished(const UpdateOutcome &outcome) override {
        writeRecord(outcome);
        const DeviceProgress &progress = platform_.progress;
        if (outcome.beforeDevice) {
            progress.plainOutcome(outcome.succeeded(), outcome.summary);
            progress.finish(nullptr);
            return;
        }
        if (outcome.handle >= 0) progress.linkHandle(outcome.handle);
        if (outcome.succeeded())
            progress.succeeded(outcome.summary, outcome.detail);
        else
            progress.failed(outcome.summary);
        progress.finish(outcome.libraryMessage.c_str());
    }

  private:
    // The device's record (VTLFLASH_RECORD), in the same form as
    // vtl-station's; a record that cannot be written is said on standard
    // error.
    void writeRecord(const UpdateOutcome &outcome) {
        const RecordTarget *target = platform_.record;
        if (!target || !target->writer || job_.updateFlag == 0) return;
        vtlrecord::UnitRecord &r = record_;
        r.end = vtlrecord::utcNow();
        r.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        r.host = target->host;
        r.channel = formatText("port %d", job_.port);
        const char *path = std::getenv(formatText("VTL_PORT_%d", job_.port).c_str());
        r.port = path && *path ? path : std::to_string(job_.port);
        r.image = job_.imagePath;
        r.imageSha256 = target->imageSha256;
        vtlrecord::recordOutcome(r, outcome);
        if (!target->writer->append(r) && target->err)
            target->err->write("vtlflash: record not written: " + target->writer->error() + "\n");
    }

    const WorkerPlatform &platform_;
    const PortJob &job_;
    vtlrecord::UnitRecord record_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

int runToolWorker(const PortJob *job, const WorkerPlatform &platform) {
    if (!job) return 0;
    ToolReporter reporter(platform, *job);
    return UpdateWorker(job, reporter, platform.sleeper, platform.interrupt);
}

}  // namespace vtlflash
