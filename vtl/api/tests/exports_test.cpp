// libvtl.so exports exactly the functions vtl/vtl.h declares: a function
// missing breaks callers, and anything more is a name a replacement of the
// library would have to carry too. zlib is the system's shared library, not
// a copy inside libvtl.so that the distribution's fixes never reach.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// What a binutils command prints about the library, line by line.
std::vector<std::string> toolLines(const std::string &tool) {
    const std::string command = tool + " " + VTL_LIBRARY_FILE;
    FILE *pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    if (!pipe) return lines;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) lines.emplace_back(line);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return lines;
}

// Every symbol the library defines for the dynamic linker, as nm lists them.
std::set<std::string> exportedSymbols() {
    std::set<std::string> names;
    for (const auto &line : toolLines("nm -D --defined-only")) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name);
    }
    return names;
}

// The shared libraries the library asks the dynamic linker for.
std::set<std::string> neededLibraries() {
    const std::regex needed(R"(\(NEEDED\).*\[(.*)\])");
    std::set<std::string> names;
    std::smatch match;
    for (const auto &line : toolLines("readelf -d")) {
        if (std::regex_search(line, match, needed)) names.insert(match[1]);
    }
    return names;
}

TEST(LibraryExports, AreExactlyTheHeadersFunctions) {
    const auto declared = declaredFunctions();
    // The header's own count of its functions.
    EXPECT_EQ(declared.size(), 27u);
    EXPECT_EQ(exportedSymbols(), declared);
    // The newest functions are there for a caller that looks them up by name.
    EXPECT_TRUE(declared.count("VTL_GetDeviceInfoByHandle"));
    EXPECT_TRUE(declared.count("VTL_GetFlashDigestByHandle"));
    EXPECT_TRUE(declared.count("VTL_GetFlashDigestsByHandle"));
}

TEST(LibraryExports, ZlibIsTheSystemsSharedLibrary) {
    EXPECT_TRUE(neededLibraries().count("libz.so.1"));
}

}  // namespace
