// vtl-test-device: the misbehaving device of the tests (misbehaving_device.h)
// as a program, for scripts such as the fault campaign:
//
//   vtl-test-device --link PATH --flash FILE --size BYTES --mode MODE [--drip MS]
//
// MODE is good, mute, drip, flood, boast or refuse-write-z. PATH becomes a
// symbolic link to the device's pseudo-terminal; "listening on PATH" on
// standard output says it is ready. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "misbehaving_device.h"
#include "terminal.h"

namespace {

testsupport::MisbehavingDevice *running = nullptr;

void stopRunning(int) {
    if (running != nullptr) running->stop();
}

int usage() {
    std::fprintf(stderr,
                 "usage: vtl-test-device --link PATH --flash FILE --size BYTES --mode "
                 "good|mute|drip|flood|boast|refuse-write-z [--drip MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    using Mode = testsupport::MisbehavingDevice::Mode;
    const std::map<std::string, Mode> modes = {
        {"good", Mode::kGood},           {"mute", Mode::kMute},
        {"drip", Mode::kDrip},           {"flood", Mode::kFlood},
        {"boast", Mode::kBoastThenMute}, {"refuse-write-z", Mode::kRefuseWriteZ}};
    testsupport::MisbehavingDevice::Options options;
    std::string link;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--link") {
            link = value;
        } else if (name == "--flash") {
            options.flashPath = value;
        } else if (name == "--size") {
            options.flashSize = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (name == "--drip") {
            options.drip = std::chrono::milliseconds(std::strtoul(value.c_str(), nullptr, 0));
        } else if (name == "--mode" && modes.count(value)) {
            options.mode = modes.at(value);
        } else {
            return usage();
        }
    }
    if (link.empty() || options.flashPath.empty() || argc % 2 == 0) return usage();
    try {
        testsupport::MisbehavingDevice device(options, false);
        devsim::DeviceLink named(link, device.path());
        running = &device;
        std::signal(SIGINT, stopRunning);
        std::signal(SIGTERM, stopRunning);
        std::printf("listening on %s -> %s\n", link.c_str(), device.path().c_str());
        std::fflush(stdout);
        device.serve();
        running = nullptr;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vtl-test-device: %s\n", e.what());
        return 1;
    }
    return 0;
}
