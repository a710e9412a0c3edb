// How a vtl command fails: a message and the exit status it ends with.
//
// Exit statuses, the same for every command and with no environment
// variable to change them:
//   0  done;
//   1  the device or the check said no: a verify mismatch, a write whose
//      check failed, a device that does not answer, a --until that never
//      matched;
//   2  the command line, a file or a port was wrong: nothing was done to
//      the device.
#pragma once

#include <stdexcept>
#include <string>

namespace vtlcli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitWrong = 2;

class VtlError : public std::runtime_error {
  public:
    VtlError(int status, const std::string &message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// A fault of the command line, a file or a port (exit status 2).
inline VtlError usageError(const std::string &message) {
    return VtlError(kExitWrong, message);
}
// The device or a check said no (exit status 1).
inline VtlError deviceError(const std::string &message) {
    return VtlError(kExitRefused, message);
}

}  // namespace vtlcli
