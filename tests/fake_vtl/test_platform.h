// Test doubles of the tool's Console, for tests that link vtlflash_core
// together with fake_vtl (the tool's fake sleeper and time are in
// tests/support/fake_time.h).
//
// CapturingConsole keeps every write() as its own chunk, so a test can check
// both the whole text and that each line arrived in one piece.
//
// Thread-safety: it may be used by several threads at once; read it after
// the threads have ended.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_vtl.h"
#include "platform/console.h"
#include "platform/sleeper.h"

namespace fakevtl {

class CapturingConsole final : public vtlflash::Console {
  public:
    struct Chunk {
        std::string text;
        std::thread::id thread;
    };

    void write(std::string_view text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.push_back({std::string(text), std::this_thread::get_id()});
    }

    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const Chunk &c : chunks_) out += c.text;
        return out;
    }

    std::vector<Chunk> chunks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return chunks_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Chunk> chunks_;
};

// For a RecordingSleeper (tests/support/fake_time.h) whose pauses show in the
// fake library's call log as "Sleep(<ms>)".
inline void noteSleep(unsigned milliseconds) {
    fakeVtl().note("Sleep(" + std::to_string(milliseconds) + ")");
}

}  // namespace fakevtl
