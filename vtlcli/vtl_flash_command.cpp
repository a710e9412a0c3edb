// vtl flash: the engine's update, reported as vtl reports: a progress line
// on a terminal, one result, an exit status that says what went wrong.
#include <cstdio>
#include <cstring>

#include "engine/update_engine.h"
#include "platform/file.h"
#include "vtl_commands.h"
#include "vtl_error.h"
#include "vtl_numbers.h"
#include "vtl_port_search.h"
#include "vtl_transfer.h"

namespace vtlcli {

namespace {

// The engine's account of one update, turned into vtl's progress line and
// notes. The device's fixed console text (vtlflash's standard output) is
// not shown: vtl says the outcome in its own words.
class FlashReporter final : public vtlflash::UpdateReporter {
  public:
    FlashReporter(ProgressBar &progress, VtlOutput &output)
        : progress_(progress), output_(output) {}

    void line(std::string_view) override {}
    void start(uint64_t totalBytes) override { progress_.start(totalBytes); }
    void step(const vtlflash::StepName &name) override {
        progress_.step(vtlflash::describeStep(name));
    }
    void attemptFailed(int attempt, const char *reason) override {
        progress_.clear();
        output_.note("attempt " + std::to_string(attempt) + " failed" +
                     (reason ? std::string(" (") + reason + ")" : std::string()) +
                     "; trying again");
    }
    void advance(uint64_t bytes) override { progress_.advance(bytes); }

  private:
    ProgressBar &progress_;
    VtlOutput &output_;
};

}  // namespace

int runFlash(CommandContext &ctx) {
    const CommandArgs args =
        scanCommand("flash", ctx.options.words, {"-s", "-k"}, {"--skip-unchanged"});
    requireWords("flash", args, 1, 1);
    const std::string &image = args.positional[0];
    int bootIndex = 0;
    if (args.values.count("-s")) {
        const std::string &text = args.values.at("-s");
        if (text != "0" && text != "1")
            throw usageError("flash: -s '" + text + "' must be 0 or 1 (the image to boot)");
        bootIndex = text[0] - '0';
    }
    int checks = 3;
    if (args.values.count("-k")) checks = int(numberArgument("-k", args.values.at("-k"), 3));
    // The image is read whole here so that a file that cannot be read is
    // refused before any device is contacted, and so that its digest names
    // what was programmed.
    const Bytes bytes = readWholeFile(image);
    {
        const ImageFacts facts = readImageFacts(image);
        const vtlflash::PlanResult plan = vtlflash::planUpdate(facts.answers, image, bootIndex);
        if (plan.verdict != vtlflash::PlanVerdict::Update)
            throw usageError(image + " is not a valid image for an update (combined check " +
                             std::to_string(facts.answers.combinedCheck) + ")");
    }

    std::string unitId;
    const std::string port = resolvePort(ctx.options.portChoice, ctx.platform, ctx.output);
    {
        // One link first: a port that is wrong or silent ends here at once,
        // instead of after the engine's twenty tries.
        DeviceSession device = DeviceSession::open(port, ctx.options.portChoice.baud);
        if (device.info()) unitId = unitIdText(*device.info());
    }

    vtlflash::PortJob job;
    job.imagePath = image;
    job.portPath = port;
    job.baudRate = ctx.options.portChoice.baud;
    job.updateFlag = 1;
    job.bootImageIndex = bootIndex;
    vtlflash::setChecks(job, checks);
    ProgressBar progress(ctx.platform.err, ctx.platform.time, ctx.progressShown(),
                         ctx.platform.columns);
    FlashReporter reporter(progress, ctx.output);
    vtlflash::UpdateHooks hooks;
    hooks.interrupt = ctx.platform.interrupt;
    hooks.skipUnchanged = args.flags.count("--skip-unchanged") != 0;
    const double started = ctx.platform.time.nowSeconds();
    const vtlflash::UpdateOutcome outcome =
        vtlflash::runUpdate(job, reporter, ctx.platform.sleeper, hooks);
    const double seconds = ctx.platform.time.nowSeconds() - started;
    progress.clear();

    if (!outcome.succeeded()) {
        std::string message = "flash of " + image + " on " + port + " " + outcome.summary;
        if (!outcome.libraryMessage.empty()) message += ": " + outcome.libraryMessage;
        // An image that cannot be programmed (unreadable, invalid, larger
        // than the flash) is refused before anything is erased: the input
        // was wrong, not the device.
        const bool refusedImage =
            outcome.beforeDevice || (outcome.failedStep.what &&
                                     std::strcmp(outcome.failedStep.what, "flash size check") == 0);
        throw VtlError(refusedImage ? kExitWrong : kExitRefused, message);
    }
    const double rate = seconds > 0 ? double(outcome.bytesDone) / seconds : 0;
    char figures[96];
    std::snprintf(figures, sizeof figures, "%llu bytes in %.2f s (%s)",
                  (unsigned long long)outcome.bytesDone, seconds, rateText(rate).c_str());
    std::string human = "flashed " + image + " on " + port + ": " + figures;
    if (!outcome.detail.empty()) human += ", " + outcome.detail;
    if (outcome.skipUsed)
        human += ", " + std::to_string(outcome.blocksSkipped) + " of " +
                 std::to_string(outcome.blocksTotal) + " stretches already held and left";
    else if (hooks.skipUnchanged && !outcome.skipNote.empty())
        human += " (a full update: " + outcome.skipNote + ")";
    human += outcome.rebooted ? "; rebooted\n" : "; the reboot request failed\n";
    ctx.output.result(human, JsonObject()
                                 .add("command", "flash")
                                 .add("port", port)
                                 .add("image", image)
                                 .add("unit_id", unitId)
                                 .add("result", "updated")
                                 .add("boot_image", bootIndex)
                                 .add("checks", checks)
                                 .add("detail", outcome.detail)
                                 .add("bytes", outcome.bytesDone)
                                 .add("seconds", seconds)
                                 .add("rate", rate)
                                 .add("digest", digestText(sha256(bytes)))
                                 .add("rebooted", outcome.rebooted)
                                 .add("skip_used", outcome.skipUsed)
                                 .add("blocks_total", outcome.blocksTotal)
                                 .add("blocks_skipped", outcome.blocksSkipped));
    return outcome.rebooted ? 0 : kExitRefused;
}

}  // namespace vtlcli
