// A reader of the Prometheus text the tests get: each sample as
// "name{labels}" -> value, after checking every line is a comment or a
// well-formed sample of a family announced by # TYPE.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace station::web::testing {

inline std::map<std::string, double> parseMetrics(const std::string &text) {
    static const std::regex sample(
        R"re(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*",?)*\})? (\S+)$)re");
    std::map<std::string, double> values;
    std::set<std::string> families;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            families.insert(line.substr(7, line.find(' ', 7) - 7));
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, sample)) << "not a sample: " << line;
        if (m.empty()) continue;
        std::string family = m[1];
        for (const char *suffix : {"_bucket", "_sum", "_count"})
            if (!families.count(family) && family.size() > std::strlen(suffix) &&
                family.compare(family.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
                family.resize(family.size() - std::strlen(suffix));
        EXPECT_TRUE(families.count(family)) << "sample before its # TYPE: " << line;
        const std::string key = m[1].str() + m[2].str();
        EXPECT_FALSE(values.count(key)) << "sample twice: " << line;
        const std::string number = m[5];
        values[key] = number == "+Inf" ? INFINITY : std::stod(number);
    }
    return values;
}

}  // namespace station::web::testing
