// The vtl-mkimage program itself: exit statuses and the streams it writes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace {

struct Result {
    int status;
    std::string output;  // standard output and standard error
};

// The command goes through a shell, so 2>&1 folds standard error into the one pipe that is read. A
// status of -1 means the pipe could not be opened or the command did not exit normally, which no
// expected exit status equals.
Result runProgram(const std::string &arguments) {
    const std::string command = std::string(VTL_BIN_DIR) + "/vtl-mkimage " + arguments + " 2>&1";
    Result result{-1, {}};
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    // The pipe is drained to its end before pclose waits; otherwise a program with much output
    // could block on a full pipe.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(MkimageProgram, BuildsChecksAndRefuses) {
    const testsupport::TempDir folder("vtl-mkimage-prog");
    const std::string dir = folder.path();
    {
        // Each temporary stream is closed at the end of its statement, so both files are complete
        // before the program runs.
        std::ofstream(dir + "/boot.bin") << std::string(300, 'b');
        std::ofstream(dir + "/app.bin") << std::string(5000, 'a');
    }
    Result built =
        runProgram("build -o " + dir + "/fw.bin --ota 0x10000,0x1000 --section boot=" + dir +
                   "/boot.bin --section app=" + dir + "/app.bin");
    EXPECT_EQ(built.status, 0) << built.output;
    Result info = runProgram("info " + dir + "/fw.bin");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("boot check, image 0 selected: boot: image 0 OK (2 sections)"),
              std::string::npos)
        << info.output;
    // The output name is fine here; the unknown section name makes this a usage error with status
    // 2, unlike the unreadable file below with status 1.
    Result bad = runProgram("build -o " + dir + "/x.bin --section nothing=" + dir + "/app.bin");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("vtl-mkimage: --section nothing="), std::string::npos) << bad.output;
    Result missing = runProgram("info " + dir + "/absent.bin");
    EXPECT_EQ(missing.status, 1);
}

}  // namespace
