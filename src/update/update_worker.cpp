#include "update/update_worker.h"

#include "update/update_engine.h"

namespace vtlflash {
namespace {

// The tool's reporter: device lines to standard output as they come,
// progress and the outcome to the device's account in the progress report.
class ToolReporter final : public UpdateReporter {
  public:
    explicit ToolReporter(const WorkerPlatform &platform) : platform_(platform) {}

    void line(std::string_view text) override { platform_.out.write(text); }
    void start(uint64_t totalBytes) override { platform_.progress.start(totalBytes); }
    void step(const StepName &name) override { platform_.progress.step(name); }
    void attemptFailed(int attempt, const char *reason) override {
        platform_.progress.attemptFailed(attempt, reason);
    }
    void advance(uint64_t bytes) override { platform_.progress.advance(bytes); }

    void finished(const UpdateOutcome &outcome) override {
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
    const WorkerPlatform &platform_;
};

}  // namespace

int UpdateWorker(const PortJob *job, const WorkerPlatform &platform) {
    if (!job) return 0;
    ToolReporter reporter(platform);
    UpdateHooks hooks;
    hooks.interrupt = platform.interrupt;
    runUpdate(*job, reporter, platform.sleeper, hooks);
    return 0;
}

}  // namespace vtlflash
