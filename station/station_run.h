// The station's run: one worker thread per channel, each flashing its unit
// (or, with --loop, unit after unit) with retries on a fresh connection,
// --jobs slots shared between them, the records written as attempts end,
// and the stop rules (finish the units in flight; or at once, with
// "interrupted" records).
//
// Ownership: the run owns its threads; the configuration, state object,
// journal and records writer are the program's and outlive it.
// Thread-safety: start(), finished(), join() and stopAtOnce() are for the
// program's main thread; the workers share only thread-safe objects.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "image_check.h"
#include "record_writer.h"
#include "serial_journal.h"
#include "station_db.h"
#include "station_state.h"
#include "unit_attempt.h"

namespace station {

// What is on a bay's port now: nothing (the port does not exist), a port
// where no unit answers (or that cannot be opened: `note` says why), or a
// unit (its id, empty when it reports none). A link is made and released.
struct Probe {
    enum Kind { kNoPort, kNoAnswer, kAnswered } kind = kNoAnswer;
    std::string unitId;
    std::string note;  // for the waiting bay: "no such port", "cannot open: ..."
};
Probe probeBay(const ChannelConfig &channel);

// A worker's stack. The deepest path (the engine, the library's transfer,
// zlib's deflate, OpenSSL's hashing or a TLS handshake) touches about 16 KiB;
// the default stack, RLIMIT_STACK's 8 MiB, would reserve a gigabyte of
// address space for 128 channels. 256 KiB leaves a wide margin.
constexpr size_t kWorkerStackBytes = 256 * 1024;

// A thread with a stack of a given size (std::thread takes the process's
// default). Owns its thread: the destructor detaches one not joined.
// Thread-safety: join() from one thread.
class WorkerThread {
  public:
    // Throws std::system_error when the thread cannot be made.
    WorkerThread(size_t stackBytes, std::function<void()> body);
    ~WorkerThread();
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;
    void join();

  private:
    pthread_t thread_{};
    bool joinable_ = false;
};

struct RunContext {
    const StationConfig *config = nullptr;
    StationState *state = nullptr;
    std::map<std::string, ImageFacts> images;    // by image path
    SerialJournal *journal = nullptr;            // with --serial-at and a journal
    StationDb *db = nullptr;                     // with --db
    vtlrecord::RecordWriter *records = nullptr;  // with --record
    std::string host;
    // Where the workers' own notices go (a record that cannot be written).
    std::function<void(const std::string &)> notice;
};

class StationRun {
  public:
    explicit StationRun(RunContext context);
    ~StationRun();
    StationRun(const StationRun &) = delete;
    StationRun &operator=(const StationRun &) = delete;

    void start();
    bool finished() const { return running_.load() == 0; }
    void join();
    // Ends every attempt in flight with an "interrupted" record, after
    // which no worker writes a record any more. The program then exits
    // without waiting for the workers.
    void stopAtOnce();
    // Whether a record or journal entry could not be written.
    bool writeFailed() const { return writeFailed_.load(); }

  private:
    // How a unit's time on the bay ended.
    struct UnitEnd {
        bool good = false;
        bool removed = false;                  // taken off (or swapped) before it ended
        std::optional<std::string> successor;  // the id of the unit put on in its place
        std::string unitId;
    };
    enum class Presence { kSame, kOther, kGone };

    void worker(size_t index);
    void setPhase(size_t index, ChannelPhase phase);
    // A unit with retries on the same unit (`seenId`: its id as seen while
    // waiting, may be empty).
    UnitEnd runUnit(size_t index, const std::string &seenId);
    // Whether the unit `unitId` is still on the bay after a failed attempt:
    // the same id answers, another does (`other`), or the port is gone and
    // stays gone.
    Presence checkPresence(size_t index, const std::string &unitId, std::string &other);
    // The id of the unit that answers (--loop), nothing on a stop or a block.
    std::optional<std::string> waitForUnit(size_t index);
    // Until the unit is taken away; the id of a different unit found in its
    // place, if one is.
    std::optional<std::string> waitForRemoval(size_t index, const std::string &unitId);
    // Shows the bay blocked until it is resumed; false on a stop.
    bool waitWhileBlocked(size_t index);
    // With --db: waits while the database is away (the bay says so);
    // false when a stop came meanwhile.
    bool waitForDb(size_t index);
    // Completes the attempt's row in the database; a removed unit's number
    // keeps its state (it may be on the unit).
    void writeDbRow(const AttemptResult &result, const vtlrecord::UnitRecord &record,
                    const std::string &unitId, bool final, bool removed);
    bool takeSlot();
    void giveSlot();
    bool claimUnit();  // --units: room for one more unit
    void unitEnded(bool good);
    void writeRecord(size_t index, const vtlrecord::UnitRecord &record, bool finalAttempt);
    bool stopping() const;

    RunContext ctx_;
    std::vector<std::unique_ptr<WorkerThread>> threads_;
    std::atomic<int> running_{0};
    std::atomic<bool> writeFailed_{false};

    std::mutex slotsMutex_;
    std::condition_variable slotsFree_;
    int slots_ = 0;
    uint64_t unitsClaimed_ = 0;  // good units plus units in flight (with --units)
    uint64_t unitsGood_ = 0;

    std::mutex recordsMutex_;  // orders records with stopAtOnce()
    bool interrupted_ = false;
    struct InFlight {
        bool active = false;
        std::string start;
        double startedAt = 0;
    };
    std::vector<InFlight> inFlight_;
};

}  // namespace station
