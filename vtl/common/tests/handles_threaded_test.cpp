#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/handles.h"

namespace {

struct Counted : vtl::HandleObject {
    explicit Counted(std::atomic<int> *alive) : alive(alive) { ++*alive; }
    ~Counted() override { --*alive; }
    std::atomic<int> *alive;
};

// A release from another thread takes the handle out of the table at once
// but destroys the object only when the call holding it ends; what that call
// says afterwards is dropped with the handle.
TEST(HandleTableThreads, ReleaseWaitsForTheRunningCall) {
    std::atomic<int> alive{0};
    const int handle = vtl::handles().newNumber();
    vtl::handles().add(handle, std::make_unique<Counted>(&alive));
    auto call = vtl::handles().hold<Counted>(handle);
    ASSERT_NE(call.object, nullptr);
    std::atomic<bool> released{false};
    std::thread releaser([&] { released = vtl::handles().release<Counted>(handle); });
    while (vtl::handles().findAny(handle) != nullptr) std::this_thread::yield();
    EXPECT_EQ(alive.load(), 1);  // still in use by this call
    EXPECT_NE(call.entry->object<Counted>(), nullptr);
    vtl::setMessage(handle, "the call's late fault");
    call.lock.unlock();
    releaser.join();

    EXPECT_TRUE(released.load());
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(call.entry->object<Counted>(), nullptr);
    EXPECT_EQ(vtl::handles().hold<Counted>(handle).object, nullptr);
    EXPECT_STREQ(vtl::messageFor(handle), "");
}

// Two workers create, use and release their own handles at once: each sees
// only its own messages, and everything created is destroyed.
TEST(HandleTableThreads, TwoWorkersAtOnce) {
    std::atomic<int> alive{0};
    std::atomic<int> wrong{0};
    auto worker = [&](const std::string &name) {
        for (int i = 0; i < 200; ++i) {
            const int handle = vtl::handles().newNumber();
            vtl::handles().add(handle, std::make_unique<Counted>(&alive));
            const std::string text = name + " " + std::to_string(i);
            vtl::setMessage(handle, text);
            vtl::setMessage(-1, name);
            if (vtl::messageFor(handle) != text || vtl::messageFor(-1) != name) ++wrong;
            if (!vtl::handles().release<Counted>(handle)) ++wrong;
        }
    };
    std::thread a(worker, "a"), b(worker, "b");
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace
