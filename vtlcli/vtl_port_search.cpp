/*
 * Probes all candidate ports at once, one thread per candidate, and gathers the answers on a board
 * guarded by one mutex. The board is filled before a thread starts, so a probe can copy out its
 * candidate, talk to the port without the lock and take the lock again only to store its result.
 * The caller waits for the count of running probes to reach zero or for the limit to pass, copies
 * the answers, and then joins the threads.
 */
#include "vtl_port_search.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace vtlcli {

namespace {

// The probes' shared answers; each probe thread writes its own slot.
struct ProbeBoard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<ProbeAnswer> answers;
    std::vector<bool> done;
    size_t remaining = 0;
};

void probeOne(ProbeBoard &board, size_t index, int baud) {
    ProbeAnswer answer;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        answer.candidate = board.answers[index].candidate;
    }
    answer.detail = portProblem(answer.candidate.path);
    if (answer.detail.empty()) {
        const int handle = VTL_InitHandleByPath(answer.candidate.path.c_str(), baud);
        if (handle >= 0) {
            answer.answered = true;
            VTL_DeviceInfo info{};
            info.size = sizeof info;
            // A failed query leaves info empty while answered stays true: the link alone counts as
            // the answer.
            if (VTL_GetDeviceInfoByHandle(handle, &info) == 0) answer.info = info;
        } else {
            answer.detail = VTL_GetMsgByHandle(-1);
            // The library names the port first; the listing does too.
            const std::string prefix = answer.candidate.path + ": ";
            // Searching backwards from position 0 tests only the start, so "/dev/ttyUSB0: busy"
            // becomes "busy" and a path later in the text stays.
            if (answer.detail.rfind(prefix, 0) == 0) answer.detail.erase(0, prefix.size());
            if (answer.detail.empty()) answer.detail = "no answer";
        }
        VTL_DeinitByHandle(handle);
    }
    // The lock is needed although each thread has its own slot: vector<bool> packs its flags, so
    // neighbouring slots can share a byte.
    std::lock_guard<std::mutex> guard(board.lock);
    board.answers[index] = std::move(answer);
    board.done[index] = true;
    --board.remaining;
    board.changed.notify_all();
}

}  // namespace

std::vector<ProbeAnswer> probeCandidates(const std::vector<PortCandidate> &candidates, int baud,
                                         std::chrono::milliseconds limit) {
    auto board = std::make_shared<ProbeBoard>();
    for (const PortCandidate &candidate : candidates) {
        ProbeAnswer answer;
        answer.candidate = candidate;
        answer.detail = "no answer within " + std::to_string(limit.count()) + " ms";
        board->answers.push_back(std::move(answer));
    }
    board->done.assign(candidates.size(), false);
    board->remaining = candidates.size();

    std::vector<std::thread> probes;
    for (size_t i = 0; i < candidates.size(); ++i)
        probes.emplace_back([board, i, baud] { probeOne(*board, i, baud); });

    std::vector<ProbeAnswer> answers;
    {
        // This block must end before the joins, since a late probe needs the lock to store its
        // answer and joining while holding it would deadlock.
        std::unique_lock<std::mutex> guard(board->lock);
        // The condition is tested before waiting, so an empty candidate list or probes that have
        // already ended cause no delay.
        board->changed.wait_for(guard, limit, [&] { return board->remaining == 0; });
        // A probe that has not ended by now counts as no answer, whatever
        // it finds later.
        for (size_t i = 0; i < candidates.size(); ++i) {
            // Copied, not moved: a probe that is slow to start may still have to read its
            // candidate from this slot.
            ProbeAnswer answer = board->answers[i];
            if (!board->done[i]) {
                answer.answered = false;
                answer.info.reset();
                answer.detail = "no answer within " + std::to_string(limit.count()) + " ms";
            }
            answers.push_back(std::move(answer));
        }
    }
    // Every probe releases its own link; the library bounds how long a
    // silent port keeps one, so the joins end soon.
    for (std::thread &probe : probes) probe.join();
    return answers;
}

std::string unitIdText(const VTL_DeviceInfo &info) {
    std::string text;
    // A reported length beyond the array is cut to the array's size; bytes 0x0a and 0xff give
    // "0aff".
    for (unsigned i = 0; i < info.uid_length && i < sizeof info.uid; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", info.uid[i]);
        text += digits;
    }
    return text;
}

}  // namespace vtlcli
