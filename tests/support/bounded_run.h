// Runs a piece of test code in a child process under a memory limit and a
// time limit, and measures what it took: for tests of code that must stay
// bounded in time and memory against a hostile peer, where an unbounded
// buffer would otherwise take the whole machine with it.
//
// The child is forked from the calling thread (other threads of the test,
// such as a fake peer, stay in the parent); it gets an address-space limit
// (RLIMIT_AS, not under sanitizers, whose shadow memory needs more), runs
// `body` and hands its text back through a pipe. A child still running at
// the time limit is killed. Thread-safety: call from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

struct BoundedRun {
    bool finished = false;  // the body returned within the time limit
    std::string text;       // what it returned
    long peakKiB = 0;       // the child's peak resident memory
    std::chrono::milliseconds took{0};
};

BoundedRun runBounded(const std::function<std::string()> &body, size_t memoryLimit,
                      std::chrono::milliseconds timeLimit);

}  // namespace testsupport
