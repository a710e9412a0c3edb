// Two workers at once on two devices: each worker's lines arrive whole and
// in order, each device gets its own image, and a retry on one device does
// not disturb the other.
#include <thread>

#include "update_fixture.h"

namespace updatetest {
namespace {

// Runs two workers on two threads against one shared fake and one shared console, then sorts out
// by thread id what each of them did. Output chunks and call records both carry the thread that
// made them, so the checks hold however the two threads interleave. Which thread gets which handle
// depends on timing, so the handles are read from a worker's own lines before its expected
// sequence is built. The flash of both ports is compared at the end, after both threads are
// joined.
constexpr uint32_t kBlocks = 6;
// Below 65536, so the image ends in a remainder step: 6 * 65536 + 1234 = 394450 bytes.
constexpr uint32_t kRest = 1234;

class TwoWorkersTest : public UpdateFixture {};

// The lines one worker prints for the plain image of these tests.
std::vector<std::string> expectedLines(const std::string &path, int parser, int device,
                                       bool retrySecondWrite) {
    std::string h = "handle " + std::to_string(device);
    std::vector<std::string> lines{
        "image:" + path, "VTL_FwParserInitHandle:[" + std::to_string(parser) + "]", "(listing)",
        "Begin to update firmware: " + path, "VTL_InitHandle:[" + std::to_string(device) + "]"};
    for (uint32_t i = 0; i < kBlocks; ++i) {
        std::string what = "block " + std::to_string(i) + ", total " + std::to_string(kBlocks);
        // The failed write ends the first attempt after two lines, without Read and Compare; the
        // four lines of the repeat follow.
        if (retrySecondWrite && i == 1) append(lines, {h + ":Erase " + what, h + ":Write " + what});
        append(lines, stepLines(device, what, true));
    }
    append(lines, stepLines(device, "rest of 64K:" + std::to_string(kRest), true));
    append(lines, {h + ":boot from image 0", h + ":Update OTA data", h + ":Erase OTA data",
                   h + ":Write OTA data", h + ":Read OTA data", h + ":Compare OTA data",
                   h + ":Read Boot", h + ":Compare Boot", h + ":Update OK!", h + ":reboot!"});
    return lines;
}

TEST_F(TwoWorkersTest, EachDeviceGetsItsImageAndWholeLinesInOrder) {
    fake.parser().otaAddress = 0x3F0000;
    fake.parser().otaSize = 0x1000;
    fake.fail(Op::Write).port(4).nth(2);  // device on port 4 repeats its block 1
    Bytes imageA = pattern(kBlocks * 65536 + kRest, 31);
    Bytes imageB = pattern(kBlocks * 65536 + kRest, 32);
    vtlflash::PortJob jobA = job, jobB = job;
    jobA.imagePath = writeImage("a.img", imageA);
    jobB.imagePath = writeImage("b.img", imageB);
    jobA.port = 3;
    jobB.port = 4;
    jobA.verifyBootFlag = jobB.verifyBootFlag = 1;

    vtlflash::WorkerPlatform platform{out, clock};
    int resultA = -1, resultB = -1;
    std::thread a([&] { resultA = vtlflash::runToolWorker(&jobA, platform); });
    std::thread b([&] { resultB = vtlflash::runToolWorker(&jobB, platform); });
    // Taken before join(), because a joined thread object no longer names a thread and both ids
    // would then compare equal.
    std::thread::id idA = a.get_id(), idB = b.get_id();
    a.join();
    b.join();
    EXPECT_EQ(resultA, 0);
    EXPECT_EQ(resultB, 0);

    for (auto [id, path, retry] :
         {std::tuple{idA, jobA.imagePath, false}, std::tuple{idB, jobB.imagePath, true}}) {
        std::vector<std::string> lines;
        for (const auto &chunk : out.chunks()) {
            if (chunk.thread != id) continue;
            // The listing arrives as one chunk of several lines that opens with 107 asterisks; it
            // is folded into the placeholder that expectedLines() uses.
            if (chunk.text.rfind(std::string(107, '*'), 0) == 0) {
                lines.push_back("(listing)");
                continue;
            }
            ASSERT_FALSE(chunk.text.empty());
            EXPECT_EQ(chunk.text.find('\n'), chunk.text.size() - 1) << "not one whole line";
            lines.push_back(chunk.text.substr(0, chunk.text.size() - 1));
        }
        // The handles this worker was given, from its own lines.
        ASSERT_GE(lines.size(), 5u);
        // Indexes 1 and 4 are the parser and device handle lines in the order of expectedLines(),
        // hence the minimum of five lines.
        int parser = std::stoi(lines[1].substr(lines[1].find('[') + 1));
        int device = std::stoi(lines[4].substr(lines[4].find('[') + 1));
        EXPECT_THAT(lines, ElementsAreArray(expectedLines(path, parser, device, retry))) << path;
        std::vector<std::string> calls = fake.callsOnThread(id);
        EXPECT_EQ(calls.back(), "PDeinit(" + std::to_string(parser) + ")");
        // The 1000 ms pause belongs to a repeated programming step, so it shows up once on the
        // thread of port 4 and not at all on the other.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Sleep(1000)"), retry ? 1 : 0);
    }
    EXPECT_EQ(fake.flashBytes(3, 0, uint32_t(imageA.size())), imageA);
    EXPECT_EQ(fake.flashBytes(4, 0, uint32_t(imageB.size())), imageB);
}

}  // namespace
}  // namespace updatetest
