// Test doubles of the tool's Console and Sleeper, for tests that link
// vtlflash_core together with fake_vtl.
//
// CapturingConsole keeps every write() as its own chunk, so a test can check
// both the whole text and that each line arrived in one piece.
// RecordingClock does not sleep: it records each pause and, when asked, adds
// "Sleep(<ms>)" to the fake library's call log so that pauses show in their
// place among the library calls.
//
// Thread-safety: both may be used by several threads at once; read them
// after the threads have ended.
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

class RecordingClock final : public vtlflash::Sleeper {
  public:
    // logToFake: also note "Sleep(<ms>)" in fakeVtl()'s call log.
    explicit RecordingClock(bool logToFake = true) : logToFake_(logToFake) {}

    void sleepMs(unsigned milliseconds) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pauses_.push_back(milliseconds);
        }
        if (logToFake_) fakeVtl().note("Sleep(" + std::to_string(milliseconds) + ")");
    }

    std::vector<unsigned> pauses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }

  private:
    bool logToFake_;
    mutable std::mutex mutex_;
    std::vector<unsigned> pauses_;
};

}  // namespace fakevtl
