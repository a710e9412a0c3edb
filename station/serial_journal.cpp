// The serial-number journal.
#include "serial_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "regular_file.h"
#include "unit_record.h"

namespace station {

namespace {

// Hands out serial numbers and logs them in an append-only file, from which open() rebuilds the
// state at the next start. open() locks the file, cuts off a torn tail and replays the lines
// through apply(), which issue(), markGood() and markFailed() also use. Those three write and
// fsync a line first and change the maps afterwards, so memory does not run ahead of the disk.
// numbers_ and units_ show one assignment from two sides, by number and by unit, and have to
// change together. The private helpers take no lock and rely on their callers for it.
std::string errnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// A new file's name must be on disk too, or a power loss can lose the file.
void syncFolder(const std::string &path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare file name such as "serials.jsonl" has an empty parent, which stands for the current
    // folder.
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

SerialJournal::SerialJournal(int fd, std::string path, uint64_t first, uint64_t last,
                             bool reuseFailed)
    : fd_(fd),
      path_(std::move(path)),
      first_(first),
      last_(last),
      reuseFailed_(reuseFailed),
      cursor_(first) {}

SerialJournal::~SerialJournal() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
}

std::unique_ptr<SerialJournal> SerialJournal::open(const std::string &path, uint64_t first,
                                                   uint64_t last, bool reuseFailed,
                                                   std::string *notice) {
    // Has to be asked before the open, because O_CREAT makes the file and the answer would then be
    // yes for a new one too.
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    std::string why;
    const int fd = vtlrecord::openRegularFile(path, O_RDWR | O_CREAT | O_APPEND, 0644, why);
    if (fd < 0) throw JournalError("serial journal " + path + ": " + why);
    // The object takes the descriptor at once, so a throw further down closes it through the
    // destructor. The constructor is private, which rules out make_unique.
    std::unique_ptr<SerialJournal> journal(new SerialJournal(fd, path, first, last, reuseFailed));
    // The lock comes before the read and the cut: without it, another station's half-written line
    // could be taken for a torn one and cut off. LOCK_NB fails at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        throw JournalError("serial journal " + path +
                           (error == EWOULDBLOCK ? std::string(": locked by another station")
                                                 : ": cannot lock: " + errnoText(error)));
    }
    if (!existed) syncFolder(path);

    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw JournalError("serial journal " + path + ": " + errnoText(errno));
        if (n == 0) break;
        text.append(buffer, size_t(n));
        offset += n;
    }

    // A cut-short last entry: its fsync never returned, so its number was
    // never handed out. Cut the file back to the last whole line.
    const size_t wholeEnd = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    // With an 80-byte first line and 12 bytes of a second, the last line end is at 79, wholeEnd is
    // 80 and the size is 92, so the last 12 bytes go.
    if (wholeEnd < text.size()) {
        // The cut must reach the file before the next append, or the new entry would join the
        // fragment in one unreadable line.
        if (::ftruncate(fd, off_t(wholeEnd)) != 0 || ::fsync(fd) != 0)
            throw JournalError("serial journal " + path +
                               ": cannot drop the cut-short last entry: " + errnoText(errno));
        if (notice) {
            int line = 1;
            for (size_t i = 0; i < wholeEnd; ++i) line += text[i] == '\n';
            *notice = "serial journal " + path + ":" + std::to_string(line) +
                      ": dropped an entry cut short (its number was never handed out)";
        }
        text.resize(wholeEnd);
    }

    int lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        const std::string where =
            "serial journal " + path + ":" + std::to_string(lineNumber) + ": ";
        if (line.empty()) continue;
        std::string op, unit, time, channel;
        uint64_t serial = 0;
        try {
            const nlohmann::json j = nlohmann::json::parse(line);
            op = j.at("op").get<std::string>();
            const nlohmann::json &number = j.at("serial");
            // A negative number would read as a huge unsigned one.
            if (!number.is_number_unsigned())
                throw JournalError(where + "serial " + number.dump() +
                                   " is not a serial number (a whole number from 0)");
            serial = number.get<uint64_t>();
            unit = j.at("unit").get<std::string>();
            if (j.contains("time") && j.at("time").is_string())
                time = j.at("time").get<std::string>();
            if (j.contains("channel") && j.at("channel").is_string())
                channel = j.at("channel").get<std::string>();
        } catch (const nlohmann::json::exception &error) {
            throw JournalError(where + "not a journal entry (" + error.what() + ")");
        }
        // Just the upper end is checked. Numbers below first are accepted, so a journal stays
        // readable after the start of the range has been raised.
        if (serial > last)
            throw JournalError(where + "serial " + std::to_string(serial) +
                               " is out of range (at most " + std::to_string(last) +
                               " in this serial format)");
        if (op != "issue" && op != "good" && op != "failed")
            throw JournalError(where + "unknown entry '" + op + "'");
        if (unit.empty()) throw JournalError(where + "entry without a unit id");
        if (const std::string broken = journal->apply(op, serial, unit); !broken.empty())
            throw JournalError(where + broken);
        if (op == "issue") journal->issued_[serial] = {serial, unit, channel, time};
    }
    return journal;
}

// Checks one entry against the two maps and, if it fits, updates them; a refused entry changes
// nothing. An outcome fits only if the unit holds that number at this point of the journal.
std::string SerialJournal::apply(const std::string &op, uint64_t serial, const std::string &unit) {
    auto number = numbers_.find(serial);
    if (op != "issue") {
        if (number == numbers_.end() || number->second.unit != unit)
            return "number " + std::to_string(serial) + " was not issued to unit " + unit;
        number->second.outcome = op == "good" ? Outcome::kGood : Outcome::kFailed;
        return {};
    }
    if (auto own = units_.find(unit); own != units_.end() && own->second != serial)
        return "unit " + unit + " already has number " + std::to_string(own->second) + ", not " +
               std::to_string(serial);
    if (number != numbers_.end() && number->second.unit != unit) {
        // Only the number of a failed unit can move to another unit.
        if (number->second.outcome != Outcome::kFailed)
            return "number " + std::to_string(serial) + " already belongs to unit " +
                   number->second.unit;
        // The failed unit loses its number here, so that units_ does not lead two units to it; a
        // later issue() gives that unit another.
        units_.erase(number->second.unit);
    }
    // A repeated issue to the same unit keeps the outcome. A new holder starts as pending, which
    // also takes the number out of reuse until it fails again.
    numbers_[serial] =
        Entry{unit, number != numbers_.end() && number->second.unit == unit ? number->second.outcome
                                                                            : Outcome::kPending};
    units_[unit] = serial;
    return {};
}

bool SerialJournal::append(const std::string &op, uint64_t serial, const std::string &unit,
                           const std::string &channel, const std::string &time,
                           std::string &error) {
    const nlohmann::json entry = {
        {"op", op}, {"serial", serial}, {"unit", unit}, {"channel", channel}, {"time", time}};
    if (!writeAll(fd_, entry.dump() + "\n") || ::fsync(fd_) != 0) {
        error = "serial journal " + path_ + ": " + errnoText(errno);
        return false;
    }
    return true;
}

// The map runs in ascending order, so the first match is the lowest. The range test is needed
// because the journal may hold numbers below first_.
std::optional<uint64_t> SerialJournal::reusableNumber() const {
    for (const auto &[serial, entry] : numbers_)
        if (entry.outcome == Outcome::kFailed && serial >= first_ && serial <= last_) return serial;
    return std::nullopt;
}

std::optional<uint64_t> SerialJournal::issue(const std::string &unit, const std::string &channel,
                                             std::string &error) {
    std::lock_guard lock(mutex_);
    if (unit.empty()) {
        error = "the unit reports no id, so it cannot be given a serial number";
        return std::nullopt;
    }
    std::optional<uint64_t> serial;
    // Tested before reuse and range, so a known unit gets its number even when none are left, and
    // a failed unit that still holds its number gets the same one back.
    if (auto own = units_.find(unit); own != units_.end()) {
        // The same unit keeps its number; it is on record already.
        return own->second;
    }
    if (reuseFailed_) serial = reusableNumber();
    // With first_ at 1000 and 1000 to 1002 on record, the cursor stops at 1003. It is not moved
    // past the number handed out: the next call finds that one taken, and after a failed write the
    // same number is tried again.
    if (!serial) {
        while (cursor_ <= last_ && numbers_.count(cursor_)) ++cursor_;
        if (cursor_ > last_) {
            error = "no serial numbers left (the last one is " + std::to_string(last_) + ")";
            return std::nullopt;
        }
        serial = cursor_;
    }
    const std::string time = vtlrecord::utcNow();
    // Written before the maps change, so a failed write leaves the unit without a number in
    // memory.
    if (!append("issue", *serial, unit, channel, time, error)) return std::nullopt;
    apply("issue", *serial, unit);
    issued_[*serial] = {*serial, unit, channel, time};
    return serial;
}

bool SerialJournal::markGood(uint64_t serial, const std::string &unit, const std::string &channel,
                             std::string &error) {
    std::lock_guard lock(mutex_);
    // open() would refuse the whole journal over a line that names the wrong unit, so such a line
    // is kept out of the file.
    if (auto n = numbers_.find(serial); n == numbers_.end() || n->second.unit != unit) {
        error = "serial number " + std::to_string(serial) + " is not unit " + unit + "'s";
        return false;
    }
    if (!append("good", serial, unit, channel, vtlrecord::utcNow(), error)) return false;
    apply("good", serial, unit);
    return true;
}

// The number stays with its unit after this. It moves on when reuseFailed_ is set and a new unit
// asks while it is the lowest failed number in range.
bool SerialJournal::markFailed(uint64_t serial, const std::string &unit, const std::string &channel,
                               std::string &error) {
    std::lock_guard lock(mutex_);
    if (auto n = numbers_.find(serial); n == numbers_.end() || n->second.unit != unit) {
        error = "serial number " + std::to_string(serial) + " is not unit " + unit + "'s";
        return false;
    }
    if (!append("failed", serial, unit, channel, vtlrecord::utcNow(), error)) return false;
    apply("failed", serial, unit);
    return true;
}

std::optional<uint64_t> SerialJournal::numberOf(const std::string &unit) const {
    std::lock_guard lock(mutex_);
    auto own = units_.find(unit);
    if (own == units_.end()) return std::nullopt;
    return own->second;
}

std::vector<SerialJournal::Issued> SerialJournal::issued() const {
    std::lock_guard lock(mutex_);
    std::vector<Issued> out;
    for (const auto &[serial, entry] : numbers_) {
        auto found = issued_.find(serial);
        // The entry is listed only if it names the unit that holds the number now.
        if (found != issued_.end() && found->second.unit == entry.unit)
            out.push_back(found->second);
    }
    return out;
}

size_t SerialJournal::issuedCount() const {
    std::lock_guard lock(mutex_);
    return numbers_.size();
}

}  // namespace station
