// The one way the library's parts report whether something worked.
//
// A function that can fail returns a Status: ok, or a failure carrying the
// message a user can act on (the text the C interface keeps for the handle).
// A function that also produces a value returns a struct with a `status`
// member beside the value, or fills an out-parameter and returns a Status.
// Answers that are not failures (a port read that timed out, a lookup that
// found nothing) are values of their own type, not Statuses.
//
// Values are plain, copyable and thread-compatible.
#pragma once

#include <string>
#include <utility>

namespace vtl {

class [[nodiscard]] Status {
  public:
    Status() = default;  // ok

    static Status success() { return {}; }
    // A failure always has a message; an empty one becomes "failed".
    static Status failure(std::string message) {
        Status status;
        status.message_ = message.empty() ? std::string("failed") : std::move(message);
        return status;
    }

    bool ok() const { return message_.empty(); }
    // The failure's message; empty when ok.
    const std::string &message() const { return message_; }

  private:
    std::string message_;
};

}  // namespace vtl
