/*
 * Exercises the process-wide handle table and its messages: lookup and release by kind, and how
 * long returned text stays readable. Both tests add objects to the one shared table and release
 * them again, so they compare handle numbers only with each other and never with fixed values.
 */
#include "common/handles.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct Link : vtl::HandleObject {
    explicit Link(bool *destroyed) : destroyed(destroyed) {}
    // Reports destruction through the caller's flag, which must outlive the object; the test
    // releases the link before its local flag goes out of scope.
    ~Link() override { *destroyed = true; }
    bool *destroyed;
};
struct Parser : vtl::HandleObject {};

int addLink(bool *destroyed) {
    const int handle = vtl::handles().newNumber();
    vtl::handles().add(handle, std::make_unique<Link>(destroyed));
    return handle;
}
int addParser() {
    const int handle = vtl::handles().newNumber();
    vtl::handles().add(handle, std::make_unique<Parser>());
    return handle;
}

TEST(HandleTable, KindsShareOneCounterAndReleaseOnlyTheirOwn) {
    bool destroyed = false;
    const int link = addLink(&destroyed);
    const int parser = addParser();
    EXPECT_GT(parser, link);
    EXPECT_NE(vtl::handles().find<Link>(link), nullptr);
    EXPECT_EQ(vtl::handles().find<Parser>(link), nullptr);
    EXPECT_EQ(vtl::handles().find<Link>(parser), nullptr);

    // Releasing a number as the wrong kind changes nothing.
    vtl::setMessage(parser, "parser note");
    EXPECT_FALSE(vtl::handles().release<Link>(parser));
    EXPECT_NE(vtl::handles().find<Parser>(parser), nullptr);
    EXPECT_STREQ(vtl::messageFor(parser), "parser note");

    vtl::setMessage(link, "link fault");
    EXPECT_STREQ(vtl::messageFor(link), "link fault");
    EXPECT_TRUE(vtl::handles().release<Link>(link));
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(vtl::handles().release<Link>(link));
    EXPECT_TRUE(vtl::handles().release<Parser>(parser));

    // The message went with the handle; one set afterwards is dropped, not
    // kept for a number that will never come back.
    EXPECT_STREQ(vtl::messageFor(link), "");
    // The text is formatted first and then dropped, because the lookup finds no entry for the
    // released number.
    vtl::setMessagef(link, "late %d", 1);
    EXPECT_STREQ(vtl::messageFor(link), "");
}

TEST(HandleTable, ReturnedTextStaysUntilTheNextCallForThatHandle) {
    const int a = addParser(), b = addParser();
    vtl::setMessage(a, "first of a");
    vtl::setMessage(b, "first of b");
    // Both pointers are held at once: the returned copies are kept per handle, so asking for b's
    // text leaves a's in place.
    const char *textA = vtl::messageFor(a);
    const char *textB = vtl::messageFor(b);
    vtl::setMessage(a, "second of a");
    // setMessage replaced only the entry's own message, while textA points to this thread's copy.
    // It must be read before the next messageFor(a), which discards that copy.
    EXPECT_STREQ(textA, "first of a");
    EXPECT_STREQ(textB, "first of b");
    EXPECT_STREQ(vtl::messageFor(a), "second of a");

    vtl::setMessage(-1, "mine");
    const char *mine = vtl::messageFor(-1);
    vtl::setMessage(-1, "changed");
    EXPECT_STREQ(mine, "mine");
    std::thread other([] {
        // The message for -1 is thread-local, so a new thread starts with an empty one.
        EXPECT_STREQ(vtl::messageFor(-1), "");
        vtl::setMessage(-1, "other thread's");
    });
    // Joining first ensures that the other thread has set its message before this thread's is
    // checked.
    other.join();
    EXPECT_STREQ(vtl::messageFor(-1), "changed");

    EXPECT_TRUE(vtl::handles().release<Parser>(a));
    EXPECT_TRUE(vtl::handles().release<Parser>(b));
}

}  // namespace
