// vtl.dll as a program on Windows meets it: its exports by their plain
// names, and threads of the program that call into it and end (the DLL's
// per-thread message texts are freed without harm: with thread_local
// objects a thread's exit crashed inside the DLL and left the process heap
// locked, so the next allocation hung).
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vtl/vtl.h"

namespace {

// Every function vtl.h declares (VTL_API ... VTL_Name(), as vtl.def must
// list them all.
std::vector<std::string> declaredFunctions() {
    std::ifstream header(VTL_SOURCE_DIR "/vtl/include/vtl/vtl.h");
    const std::string text{std::istreambuf_iterator<char>(header), {}};
    const std::regex declaration(R"(VTL_API[^;(]*\b(VTL_[A-Za-z0-9_]+)\()");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration);
         it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
    }
    return names;
}

TEST(VtlDll, ExportsEveryDeclaredFunctionByItsPlainName) {
    HMODULE dll = GetModuleHandleA("vtl.dll");
    ASSERT_NE(dll, nullptr);
    const std::vector<std::string> names = declaredFunctions();
    EXPECT_GE(names.size(), 27u);
    for (const std::string &name : names) {
        EXPECT_NE(reinterpret_cast<void *>(GetProcAddress(dll, name.c_str())), nullptr) << name;
    }
    EXPECT_EQ(GetProcAddress(dll, "_VTL_GetVersion"), nullptr);
    EXPECT_STRNE(VTL_GetVersion(), "");
}

TEST(VtlDll, ThreadsThatCallItEndAndTheProcessGoesOn) {
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        std::vector<std::string> messages(8);
        for (size_t i = 0; i < messages.size(); ++i) {
            threads.emplace_back([&messages, i] {
                EXPECT_LT(VTL_InitHandle(240 + int(i), 115200), 0);
                messages[i] = VTL_GetMsgByHandle(-1);
            });
        }
        for (std::thread &t : threads) t.join();
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_NE(messages[i].find("COM" + std::to_string(240 + i) + ": missing"),
                      std::string::npos)
                << messages[i];
        }
        std::vector<std::string> afterwards(1000, std::string(100, 'x'));  // the heap is free
        EXPECT_EQ(afterwards.back().size(), 100u);
    }
}

}  // namespace
