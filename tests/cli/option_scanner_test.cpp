// The option scanner: returns, arguments, the permuted vector, argIndex and
// the two error messages; the optional-argument form; plus a randomised
// comparison with glibc's getopt, whose algorithm the scanner shares.
#include "cli/option_scanner.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_platform.h"

namespace vtlflash {
namespace {

using fakevtl::CapturingConsole;

// An argument vector that the scanner may permute in place.
struct Argv {
    std::vector<std::string> storage;
    std::vector<char *> pointers;
    explicit Argv(std::vector<std::string> words) : storage(std::move(words)) {
        // The pointers lead into the strings held by storage, so the words must not be resized or
        // reallocated once this loop has run, and a copied Argv would still point at the words of
        // the original.
        for (auto &w : storage) pointers.push_back(w.data());
        // The closing null mirrors what main() receives. argc() does not count it and current()
        // leaves it out.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char **argv() { return pointers.data(); }
    // Reads the words through the pointers, because a permutation moves the pointers while storage
    // keeps the original order.
    std::vector<std::string> current() const {
        return std::vector<std::string>(pointers.begin(), pointers.end() - 1);
    }
};

// Sets or clears POSIXLY_CORRECT for one test.
class PosixlyCorrect {
  public:
    explicit PosixlyCorrect(const char *value) {
        // The old value is copied into a string at once, since the setenv() or unsetenv() below
        // may invalidate the pointer that getenv() returned.
        if (const char *old = getenv("POSIXLY_CORRECT")) saved_ = old;
        // A null value removes the variable, while an empty string leaves it set but empty. The
        // case table relies on that difference, as an empty value must still stop the scan at the
        // first operand.
        if (value) {
            setenv("POSIXLY_CORRECT", value, 1);
        } else {
            unsetenv("POSIXLY_CORRECT");
        }
    }
    ~PosixlyCorrect() {
        if (saved_) {
            setenv("POSIXLY_CORRECT", saved_->c_str(), 1);
        } else {
            unsetenv("POSIXLY_CORRECT");
        }
    }

  private:
    // An empty optional means the variable was unset before the test, which is not the same as set
    // to an empty string.
    std::optional<std::string> saved_;
};

struct Scan {
    std::vector<std::string> results;  // "u", "s=3", "0", ... ending with "-1"
    std::vector<std::string> finalArgv;
    int argIndex = 0;
    std::string errors;
};

// Turns one scanner answer into text: 's' with argument 3 becomes "s=3", and 'p' with a null
// argument becomes "p". Zero and -1 are written as numbers and their argument is ignored, so a
// stale argument cannot disturb a comparison.
std::string describe(int option, const char *argument) {
    if (option <= 0) return std::to_string(option);
    std::string text(1, static_cast<char>(option));
    if (argument) text += std::string("=") + argument;
    return text;
}

// Runs one vector through a fresh scanner until it answers -1. The environment is set before the
// scanner exists and restored on return, so the setting covers the whole scan.
Scan scan(std::vector<std::string> words, const char *posixly = nullptr,
          const char *optionString = kOptionString) {
    PosixlyCorrect env(posixly);
    Argv args(std::move(words));
    OptionScanner scanner;
    CapturingConsole err;
    Scan result;
    // The bound turns a scanner that fails to reach -1 into a failed comparison, with no closing
    // "-1" in the results, instead of a hung test.
    for (int guard = 0; guard < 100; ++guard) {
        int option = scanner.nextOption(args.argc(), args.argv(), optionString, err);
        result.results.push_back(describe(option, scanner.optionArgument));
        if (option == -1) break;
    }
    // Taken after the loop because the scanner permutes the vector while it goes. The words are
    // copied, so they outlive args.
    result.finalArgv = args.current();
    result.argIndex = scanner.argIndex;
    result.errors = err.text();
    return result;
}

struct Case {
    const char *name;
    std::vector<std::string> args;  // after the program name
    const char *posixly;            // value of POSIXLY_CORRECT, null = unset
    std::vector<std::string> results;
    std::vector<std::string> finalArgs;  // after the program name
    // Position in the final vector, counting the program name. For "file -u" the vector ends as
    // "prog -u file" and the index is 2, the place of "file".
    int argIndex;
    std::string errors;
};

// The index follows from the option words moved to the front. In "x -c 3 y -u z" the words -c, 3
// and -u come first, so the index is 4 and x, y, z follow in order. In "a -- -p" the double dash
// moves ahead of "a", and the "-p" behind it stays an operand.
const Case kCases[] = {
    {"operand before option is permuted",
     {"file", "-u"},
     nullptr,
     {"u", "-1"},
     {"-u", "file"},
     2,
     ""},
    {"posixly correct stops at first operand", {"file", "-u"}, "1", {"-1"}, {"file", "-u"}, 1, ""},
    {"posixly correct even when empty", {"file", "-u"}, "", {"-1"}, {"file", "-u"}, 1, ""},
    {"double dash after operand", {"a", "--", "-p"}, nullptr, {"-1"}, {"--", "a", "-p"}, 2, ""},
    {"double dash alone", {"--"}, nullptr, {"-1"}, {"--"}, 2, ""},
    {"double dash after options",
     {"-p", "--", "x"},
     nullptr,
     {"p", "-1"},
     {"-p", "--", "x"},
     3,
     ""},
    {"cluster of letters", {"-pu"}, nullptr, {"p", "u", "-1"}, {"-pu"}, 2, ""},
    {"argument in the same word", {"-s3"}, nullptr, {"s=3", "-1"}, {"-s3"}, 2, ""},
    {"argument in the next word", {"-s", "3"}, nullptr, {"s=3", "-1"}, {"-s", "3"}, 3, ""},
    {"argument may begin with a dash", {"-a", "-p"}, nullptr, {"a=-p", "-1"}, {"-a", "-p"}, 3, ""},
    {"cluster ending in argument letter",
     {"-ps", "7"},
     nullptr,
     {"p", "s=7", "-1"},
     {"-ps", "7"},
     3,
     ""},
    {"missing argument at the end",
     {"-s"},
     nullptr,
     {"0", "-1"},
     {"-s"},
     2,
     "prog: option requires an argument -- s\n"},
    {"illegal letter then the next of the word",
     {"-xp"},
     nullptr,
     {"0", "p", "-1"},
     {"-xp"},
     2,
     "prog: illegal option -- x\n"},
    {"colon is illegal", {"-:"}, nullptr, {"0", "-1"}, {"-:"}, 2, "prog: illegal option -- :\n"},
    {"question mark is an option", {"-?"}, nullptr, {"?", "-1"}, {"-?"}, 2, ""},
    {"lone dash is an operand", {"-", "-p"}, nullptr, {"p", "-1"}, {"-p", "-"}, 2, ""},
    {"operands keep their order",
     {"x", "-c", "3", "y", "-u", "z"},
     nullptr,
     {"c=3", "u", "-1"},
     {"-c", "3", "-u", "x", "y", "z"},
     4,
     ""},
    {"no options at all", {"a", "b"}, nullptr, {"-1"}, {"a", "b"}, 1, ""},
    {"posixly correct options then operand",
     {"-u", "f", "-p"},
     "1",
     {"u", "-1"},
     {"-u", "f", "-p"},
     2,
     ""},
    {"double dash in posix mode", {"-u", "--", "-p"}, "1", {"u", "-1"}, {"-u", "--", "-p"}, 3, ""},
};

// GoogleTest finds this overload through the namespace of Case and shows the name for a failing
// case, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class OptionScannerCases : public ::testing::TestWithParam<Case> {};

TEST_P(OptionScannerCases, ReturnsArgumentsVectorAndIndex) {
    const Case &c = GetParam();
    std::vector<std::string> words{"prog"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Scan result = scan(words, c.posixly);
    std::vector<std::string> expectedArgv{"prog"};
    expectedArgv.insert(expectedArgv.end(), c.finalArgs.begin(), c.finalArgs.end());
    EXPECT_EQ(result.results, c.results);
    EXPECT_EQ(result.finalArgv, expectedArgv);
    EXPECT_EQ(result.argIndex, c.argIndex);
    EXPECT_EQ(result.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionScannerCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             for (char &ch : name) {
                                 // GoogleTest accepts letters, digits and underscores in these
                                 // names, so spaces are replaced. Two case names that differ just
                                 // in such characters would collide. The cast is needed because
                                 // isalnum() is undefined for negative char values.
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// The tool's option string has no letter with an optional argument, but the
// scanner supports the form: the argument only in the same word.
TEST(OptionScanner, OptionalArgumentIsTakenOnlyFromTheSameWord) {
    // "-ofoo" carries its argument, but "-o bar" does not take "bar", which moves to the end as an
    // operand. "-po" gives p and then a bare o. Four option words after the program name put "bar"
    // at index 5.
    Scan result = scan({"prog", "-ofoo", "-o", "bar", "-po", "-o"}, nullptr, "o::p");
    EXPECT_EQ(result.results, (std::vector<std::string>{"o=foo", "o", "p", "o", "o", "-1"}));
    EXPECT_EQ(result.finalArgv,
              (std::vector<std::string>{"prog", "-ofoo", "-o", "-po", "-o", "bar"}));
    EXPECT_EQ(result.argIndex, 5);
    EXPECT_EQ(result.errors, "");
}

// The same vector scanned by glibc's getopt (reset with optind = 0). glibc
// answers '?' to both errors; the scanner answers 0. ('?' itself is never
// generated below, so the two cannot be confused.)
Scan scanWithGetopt(std::vector<std::string> words, const char *posixly) {
    PosixlyCorrect env(posixly);
    Argv args(std::move(words));
    Scan result;
    // glibc keeps its position in static variables. Zero, rather than one, also makes it read
    // POSIXLY_CORRECT again, which env has just changed.
    optind = 0;
    // Silences glibc's own messages on stderr. The errors field therefore stays empty here, and
    // the comparison leaves message texts to the case table.
    opterr = 0;
    for (;;) {
        int option = getopt(args.argc(), args.argv(), kOptionString);
        result.results.push_back(describe(option == '?' && optopt != '?' ? 0 : option, optarg));
        if (option == -1) break;
    }
    result.finalArgv = args.current();
    result.argIndex = optind;
    return result;
}

// Random vectors of options, arguments, operands, clusters and "--", with an
// illegal letter now and then and, at the end, a letter missing its argument.
std::vector<std::string> randomVector(std::mt19937 &rng) {
    static const char *flags = "pruvh";
    static const char *withArgument = "abcCdefiklsw";
    // The moduli below repeat the sizes of these tables: 5 flags, 12 letters with an argument and
    // 5 operands. A longer or shorter table needs its modulus changed too.
    static const char *operands[] = {"img.bin", "-", "x", "data", "7"};
    std::vector<std::string> words{"prog"};
    int count = std::uniform_int_distribution<int>(0, 8)(rng);
    for (int i = 0; i < count; ++i) {
        switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
            case 0:
                words.push_back(std::string("-") + flags[rng() % 5]);
                break;
            case 1: {  // cluster of flags, maybe ending in an argument letter
                std::string word = "-";
                int letters = 2 + static_cast<int>(rng() % 3);
                for (int k = 0; k < letters; ++k) word += flags[rng() % 5];
                // The added "v" is the argument although it is also a flag letter: "-pusv" must
                // give p, u and "s=v", not a separate v.
                if (rng() % 2) word += std::string(1, withArgument[rng() % 12]) + "v";
                words.push_back(word);
                break;
            }
            case 2:
                words.push_back(std::string("-") + withArgument[rng() % 12]);
                // One time in three the argument looks like an option, and it must still be taken
                // as the argument.
                words.push_back(rng() % 3 == 0 ? "-p" : "arg");
                break;
            case 3:
                words.push_back(std::string("-") + withArgument[rng() % 12] + "0x10");
                break;
            case 4:
                words.push_back(operands[rng() % 5]);
                break;
            case 5:
                if (rng() % 3 == 0) words.push_back("--");
                break;
            case 6:  // illegal letters: inside a cluster, and ":" at its end
                words.push_back(rng() % 2 ? "-xp" : "-p:");
                break;
            case 7:  // a cluster whose last letter needs an argument that is missing
                // Restricted to the last draw because any word added later would be taken as the
                // missing argument. On earlier draws this case adds nothing.
                if (i == count - 1) words.push_back(std::string("-p") + withArgument[rng() % 12]);
                break;
        }
    }
    return words;
}

TEST(OptionScanner, AgreesWithGlibcGetopt) {
    // The fixed seed repeats the same vectors on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 2000; ++round) {
        auto words = randomVector(rng);
        const char *posixly = round % 4 == 0 ? "1" : nullptr;
        // Both scans take the words by value, so the permutation done by the first does not reach
        // the second.
        Scan ours = scan(words, posixly);
        Scan theirs = scanWithGetopt(words, posixly);
        std::string context;
        for (auto &w : words) context += w + " ";
        ASSERT_EQ(ours.results, theirs.results) << context;
        ASSERT_EQ(ours.finalArgv, theirs.finalArgv) << context;
        ASSERT_EQ(ours.argIndex, theirs.argIndex) << context;
    }
}

}  // namespace
}  // namespace vtlflash
