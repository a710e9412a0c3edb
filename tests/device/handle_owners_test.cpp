// The owners of library handles: each open is answered by exactly one
// release, a failed open (-1) too, and moving an owner moves that duty.
#include "device/handle_owners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "fake_vtl.h"

namespace {

using testing::ElementsAre;
using vtlflash::DeviceLink;
using vtlflash::ParserInstance;

class HandleOwners : public testing::Test {
  protected:
    // The fake is shared by the tests in this process, so its call log and scripted failures are
    // cleared here; otherwise the exact call lists below would include another test's calls.
    void SetUp() override { fake.reset(); }
    void TearDown() override { EXPECT_TRUE(fake.openHandles().empty()) << "a handle left open"; }
    fakevtl::FakeVtl &fake = fakevtl::fakeVtl();
};

TEST_F(HandleOwners, MovedOwnerReleasesOnceWhereItEnds) {
    {
        // Starts empty, so the move into it has no old handle to release and the log still holds
        // only the Init.
        DeviceLink outer;
        {
            DeviceLink link = DeviceLink::open(3, 921600);
            ASSERT_TRUE(link.isOpen());
            outer = std::move(link);
            EXPECT_FALSE(link.isOpen());
        }
        EXPECT_THAT(fake.calls(), ElementsAre("Init(3,921600)=1")) << "released by the moved-from";
        outer.release();
        // The repeat and the later destructor must both find nothing left to do: the log ends with
        // a single Deinit(1).
        outer.release();
    }
    EXPECT_THAT(fake.calls(), ElementsAre("Init(3,921600)=1", "Deinit(1)"));
}

TEST_F(HandleOwners, FailedOpenIsStillReleasedWithMinusOne) {
    fake.initResults(-1, 1);
    fake.parser().initFails = true;
    {
        DeviceLink link = DeviceLink::open(3, 921600);
        ParserInstance parser = ParserInstance::open();
        EXPECT_FALSE(link.isOpen());
        EXPECT_EQ(parser.handle(), -1);
    }
    // Destroyed in reverse order of their making.
    EXPECT_THAT(fake.calls(),
                ElementsAre("Init(3,921600)=-1", "PInit()=-1", "PDeinit(-1)", "Deinit(-1)"));
}

TEST_F(HandleOwners, EmptyOwnerReleasesNothingAndAnUnopenedLinkReleasesMinusOne) {
    {
        DeviceLink empty;
        ParserInstance none;
        // An empty owner also shows -1, so the handle's value alone does not tell whether a
        // release is owed.
        EXPECT_EQ(empty.handle(), -1);
    }
    EXPECT_TRUE(fake.calls().empty());
    DeviceLink::unopened().release();
    EXPECT_THAT(fake.calls(), ElementsAre("Deinit(-1)"));
}

TEST_F(HandleOwners, AssigningOverAHeldParserReleasesTheOldOne) {
    ParserInstance parser = ParserInstance::open();
    const int first = parser.handle();
    // The new parser is opened before the assignment lets go of the old one, hence PInit()=102
    // ahead of PDeinit(101).
    parser = ParserInstance::open();
    EXPECT_NE(parser.handle(), first);
    EXPECT_THAT(fake.calls(), ElementsAre("PInit()=101", "PInit()=102", "PDeinit(101)"));
    parser.release();
}

}  // namespace
