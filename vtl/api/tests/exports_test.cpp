// libvtl.so exports exactly the functions vtl/vtl.h declares: a function
// missing breaks callers, and anything more is a name a replacement of the
// library would have to carry too.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "vtl/vtl.h"

namespace {

std::set<std::string> declaredFunctions() {
    std::ifstream in(VTL_HEADER_FILE);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::regex declaration(R"(VTL_API[^;]*?\b(VTL_\w+)\s*\()");
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

// Every symbol the library defines for the dynamic linker, as nm lists them.
std::set<std::string> exportedSymbols() {
    const std::string command = std::string("nm -D --defined-only ") + VTL_LIBRARY_FILE;
    FILE *pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::set<std::string> names;
    if (!pipe) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name);
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return names;
}

TEST(LibraryExports, AreExactlyTheHeadersFunctions) {
    const auto declared = declaredFunctions();
    // The header's own count of its functions.
    EXPECT_EQ(declared.size(), 24u);
    EXPECT_EQ(exportedSymbols(), declared);
    // The newest function is there for a caller that looks it up by name.
    EXPECT_TRUE(declared.count("VTL_GetDeviceInfoByHandle"));
}

}  // namespace
