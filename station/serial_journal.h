// The serial-number journal: which number went to which unit id, kept in a
// file that is only ever appended to, one JSON object per line:
//
//   {"op":"issue","serial":1000,"unit":"a1b2...","channel":"bay1","time":"..."}
//   {"op":"good","serial":1000,"unit":"a1b2...","channel":"bay1","time":"..."}
//   {"op":"failed","serial":1001,"unit":"c3d4...","channel":"bay2","time":"..."}
//
// Rules it keeps across runs, kills and power loss:
//  - an "issue" line is on disk (fsync) before issue() hands the number out,
//    so a number that may be on a unit is always in the journal;
//  - a number goes to one unit id only; the same unit keeps its number when
//    it is flashed again;
//  - the number of a unit that failed is not given to another unit, unless
//    the journal was opened with reuseFailed (then the lowest such number
//    goes to the next new unit, and the failed unit loses it);
//  - a last line without its line end was cut short by a crash before its
//    fsync returned, so its number was never handed out: it is dropped (the
//    file is cut back to the last whole line). Any other line that does not
//    read, or that breaks the rules above, makes the journal refused.
//  - the file is locked (flock) while open, so two stations cannot share it.
//
// Ownership: owns its descriptor and the lock (released when it goes).
// Thread-safety: every member function may be called from any thread; one
// mutex orders the entries (issue() holds it across its write and fsync).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace station {

// A journal that cannot be used: not readable, not parsable, inconsistent,
// or locked by another station. The program exits with status 2.
class JournalError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SerialJournal {
  public:
    // Opens (creating it) and locks `path`, reads it back. Numbers start at
    // `first` and end at `last`. Throws JournalError. `notice` receives a
    // line about a dropped cut-short entry (may be empty).
    static std::unique_ptr<SerialJournal> open(const std::string &path, uint64_t first,
                                               uint64_t last, bool reuseFailed,
                                               std::string *notice = nullptr);
    ~SerialJournal();
    SerialJournal(const SerialJournal &) = delete;
    SerialJournal &operator=(const SerialJournal &) = delete;

    // The number for unit `unit` (hex id): its own, or a new one put on
    // record first. Nothing, with `error` set, when the journal cannot be
    // written or the numbers ran out.
    std::optional<uint64_t> issue(const std::string &unit, const std::string &channel,
                                  std::string &error);
    // Puts the unit's outcome with its number on record.
    bool markGood(uint64_t serial, const std::string &unit, const std::string &channel,
                  std::string &error);
    bool markFailed(uint64_t serial, const std::string &unit, const std::string &channel,
                    std::string &error);

    // What the journal holds now.
    std::optional<uint64_t> numberOf(const std::string &unit) const;
    // Every number held by a unit, with its latest "issue" entry (when and
    // where it was issued), lowest number first.
    struct Issued {
        uint64_t serial = 0;
        std::string unit;
        std::string channel;
        std::string time;  // UTC, ISO 8601 (empty when the entry had none)
    };
    std::vector<Issued> issued() const;
    size_t issuedCount() const;

  private:
    enum class Outcome { kPending, kGood, kFailed };
    struct Entry {
        std::string unit;
        Outcome outcome = Outcome::kPending;
    };

    SerialJournal(int fd, std::string path, uint64_t first, uint64_t last, bool reuseFailed);
    // Applies one entry read back or about to be written; the reason it
    // breaks the rules, or empty.
    std::string apply(const std::string &op, uint64_t serial, const std::string &unit);
    bool append(const std::string &op, uint64_t serial, const std::string &unit,
                const std::string &channel, const std::string &time, std::string &error);
    std::optional<uint64_t> reusableNumber() const;

    int fd_;
    std::string path_;
    uint64_t first_, last_;
    bool reuseFailed_;
    uint64_t cursor_;  // no number below it (and at least first_) is free
    mutable std::mutex mutex_;
    std::map<uint64_t, Entry> numbers_;
    std::map<std::string, uint64_t> units_;
    std::map<uint64_t, Issued> issued_;  // the latest "issue" entry of each number
};

}  // namespace station
