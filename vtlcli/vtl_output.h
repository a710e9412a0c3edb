// Where a vtl command's results, notes and errors go, human or JSON.
//
// Human: one short line per result on standard output; notes (the port
// found, hints) on standard error unless --quiet; errors on standard error
// as "vtl: MESSAGE". JSON (--json): each result is one object on a line of
// standard output, and so is an error ({"error": ..., "status": N}); notes
// still go to standard error. Not thread-safe: the command's thread only.
#pragma once

#include <string>

#include "platform/console.h"
#include "vtl_json.h"

namespace vtlcli {

class VtlOutput {
  public:
    VtlOutput(vtlflash::Console &out, vtlflash::Console &err, bool json, bool quiet)
        : out_(out), err_(err), json_(json), quiet_(quiet) {}

    bool json() const { return json_; }
    bool quiet() const { return quiet_; }

    // A result: `human` (one or more whole lines, line ends included) or the
    // object.
    void result(const std::string &human, const JsonObject &object) {
        out_.write(json_ ? object.text() + "\n" : human);
    }
    // A note for the person at the bench (a line end is added).
    void note(const std::string &text) {
        if (!quiet_) err_.write("vtl: " + text + "\n");
    }
    void error(const std::string &message, int status) {
        if (json_)
            out_.write(JsonObject().add("error", message).add("status", status).text() + "\n");
        else
            err_.write("vtl: " + message + "\n");
    }
    vtlflash::Console &errorStream() { return err_; }

  private:
    vtlflash::Console &out_;
    vtlflash::Console &err_;
    bool json_;
    bool quiet_;
};

}  // namespace vtlcli
