// A device that speaks the link protocol badly, for tests of how the host
// survives it: the emulated device (emulated_device.h) on a pseudo-terminal
// or a loopback TCP port, with the bytes it answers with bent after the
// first SYNC answer (the handshake) as the mode says.
//
//   kGood           answers as the emulator does (a control)
//   kMute           answers nothing
//   kDrip           answers, one byte per `drip`
//   kFlood          answers nothing and sends bytes that are no frames, as
//                   fast as the line takes them
//   kBoastThenMute  announces a 120 s worst-case erase, then answers nothing
//   kRefuseWriteZ   announces compressed writes and answers each one
//                   "unknown command" (without carrying it out)
//
// On TCP the device speaks raw bytes (tcp://) or, with `telnet`, enough of
// telnet and COM-PORT-OPTION to be opened as rfc2217://.
//
// Ownership: the object owns its terminal or socket, its flash file (in a
// scratch folder) and the thread that serves the line; the destructor stops
// the thread. Thread-safety: construct and destroy on one thread; path() is
// fixed once constructed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

class MisbehavingDevice {
  public:
    enum class Mode { kGood, kMute, kDrip, kFlood, kBoastThenMute, kRefuseWriteZ };
    enum class Line { kPty, kTcp, kTelnet };
    struct Options {
        Mode mode = Mode::kGood;
        Line line = Line::kPty;
        std::chrono::milliseconds drip{1000};
        uint32_t flashSize = 1u << 20;
        std::string flashPath;  // empty: a scratch file of its own
    };

    // Serves the line on a thread of its own unless `ownThread` is false;
    // then the caller runs serve(). Throws std::runtime_error when the
    // terminal, socket or flash file cannot be set up.
    explicit MisbehavingDevice(const Options &options, bool ownThread = true);
    ~MisbehavingDevice();
    MisbehavingDevice(const MisbehavingDevice &) = delete;
    MisbehavingDevice &operator=(const MisbehavingDevice &) = delete;

    // What the host opens: the terminal's path, or tcp://127.0.0.1:PORT
    // (rfc2217://... with telnet).
    const std::string &path() const { return path_; }
    // Serves the line until stop(), which may come from another thread or a
    // signal handler.
    void serve();
    void stop() { stopping_ = true; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string path_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace testsupport
