// Test fixture: an emulated device served on a fresh pseudo-terminal by the
// link server on its own thread, reachable as serial port number `port`
// (through VTL_PORT_<port>). Set up every device before starting threads
// that open ports: the environment is not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_options.h"
#include "server/link_server.h"
#include "temp_dir.h"

namespace devsim::testing {

class PtyDevice {
  public:
    explicit PtyDevice(int port, const std::vector<std::string> &faults = {},
                       bool lineTiming = false, ServerOptions serverOptions = {})
        : PtyDevice(port, DeviceOptions{}, serverOptions, faults, lineTiming) {}

    // A device of the given options (ids, erase units, ...); the flash file
    // is the fixture's own unless `options` names one.
    PtyDevice(int port, DeviceOptions options, ServerOptions serverOptions,
              const std::vector<std::string> &faults = {}, bool lineTiming = false)
        : envName_("VTL_PORT_" + std::to_string(port)) {
        ::setenv(envName_.c_str(), terminal_.name().c_str(), 1);

        if (options.flashPath.empty()) options.flashPath = dir_.path("flash.bin");
        testsupport::addFaults(options, faults);
        model_ = std::make_unique<DeviceModel>(options);
        serverOptions.lineTiming = lineTiming;
        serverOptions.lineFaults = planLineFaults(options.faults);
        thread_ = std::thread([this, serverOptions] {
            result_ = runLinkServer(terminal_, *model_, serverOptions, stop_,
                                    [this](const std::string &line) {
                                        std::lock_guard lock(mutex_);
                                        log_.push_back(line);
                                    });
        });
    }

    ~PtyDevice() {
        stop_ = true;
        thread_.join();
        EXPECT_EQ(result_, 0);
        ::unsetenv(envName_.c_str());
    }

    DeviceModel &model() { return *model_; }

    int logged(const std::string &text) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const std::string &l) {
            return l.find(text) != std::string::npos;
        }));
    }
    std::string log() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto &l : log_) all += l + "\n";
        return all;
    }

  private:
    std::string envName_;
    testsupport::TempDir dir_{"vtl-device"};
    PseudoTerminal terminal_;
    std::unique_ptr<DeviceModel> model_;
    std::atomic<bool> stop_{false};
    int result_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::thread thread_;
};

}  // namespace devsim::testing
