/*
 * Feeds request bytes to a device session working on a flash model, and decodes what the session
 * sends back into frames. The public methods all work through one State object that the
 * constructor builds whole or not at all. A caller passes bytes in with receive(), collects the
 * result with takeAnswers() and, when that reports a speed change, calls speedSwitched() after the
 * answer has gone out.
 */
#include "emulated_device.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "fault_spec.h"
#include "line_faults.h"
#include "server/device_session.h"
#include "temp_dir.h"

namespace testsupport {
namespace {

// Throws at the first text that does not parse, so a bad fault stops the construction of the whole
// device.
devsim::DeviceOptions modelOptions(const EmulatedDevice::Options &o, const std::string &flashPath) {
    devsim::DeviceOptions d;
    d.flashPath = flashPath;
    d.flashSize = o.flashSize;
    for (const std::string &text : o.faults) {
        std::string error;
        const auto spec = devsim::parseFaultSpec(text, error);
        if (!spec) throw std::invalid_argument(text + ": " + error);
        d.faults.push_back(*spec);
    }
    return d;
}

}  // namespace

// Members are initialised in the order declared, and each needs those before it: options takes its
// path from dir, model takes options, and session takes model and a callback that appends to log.
struct EmulatedDevice::State {
    explicit State(const Options &o)
        : dir(o.flashPath.empty() ? std::optional<TempDir>(std::in_place) : std::nullopt),
          options(modelOptions(o, o.flashPath.empty() ? dir->path() + "/flash.bin" : o.flashPath)),
          model(options),
          session(
              model,
              [this, keep = o.keepLog](const std::string &line) {
                  if (keep) log.push_back(line);
              },
              115200, o.protocolVersion, devsim::planLineFaults(options.faults).mutedSyncs,
              o.window) {}

    // Set only when no flash path was given.
    std::optional<TempDir> dir;
    devsim::DeviceOptions options;
    devsim::DeviceModel model;
    std::vector<std::string> log;
    devsim::DeviceSession session;
};

EmulatedDevice::EmulatedDevice(const Options &options) : state_(std::make_unique<State>(options)) {}

EmulatedDevice::~EmulatedDevice() = default;

void EmulatedDevice::receive(const uint8_t *data, size_t length, TimePoint now) {
    state_->session.receive(data, length, now);
}

void EmulatedDevice::tick(TimePoint now) {
    state_->session.tick(now);
}

EmulatedDevice::Answers EmulatedDevice::takeAnswers() {
    const devsim::SessionOutput output = state_->session.takeOutput();
    Answers answers;
    answers.discardQueued = output.discardQueued;
    // The decoder lives for this call only: bytes of a frame left incomplete in this output do not
    // carry over to the next call.
    vtl::link::FrameDecoder decoder;
    decoder.push(output.bytes.data(), output.bytes.size());
    while (auto f = decoder.next()) answers.frames.push_back(std::move(*f));
    // A speedAfter of 0 means the line keeps its speed.
    answers.speedChange = output.speedAfter != 0;
    return answers;
}

void EmulatedDevice::speedSwitched(TimePoint now) {
    state_->session.speedSwitched(now);
}

uint32_t EmulatedDevice::speed() const {
    return state_->session.speed();
}

uint64_t EmulatedDevice::duplicates() const {
    return state_->session.duplicates();
}

const uint8_t *EmulatedDevice::flash() const {
    return state_->model.flash();
}

uint32_t EmulatedDevice::flashSize() const {
    return state_->model.flashSize();
}

bool EmulatedDevice::plant(uint32_t address, const std::vector<uint8_t> &data) {
    return state_->model.write(address, data.data(), static_cast<uint32_t>(data.size())) ==
           devsim::FlashStatus::kOk;
}

// Counts lines, not occurrences: a line holding the text twice counts once. Without keepLog the
// result is 0.
int EmulatedDevice::logged(const std::string &text) const {
    return static_cast<int>(
        std::count_if(state_->log.begin(), state_->log.end(),
                      [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

}  // namespace testsupport
