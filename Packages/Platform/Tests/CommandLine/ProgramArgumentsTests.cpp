/*
 * Feeds command lines for a sample program to the parser and checks the three ways they can end:
 * refused with one line on the error stream and the usage status, answered with the help text and
 * success, or parsed into values looked up by option name. Both streams write to memory, so the
 * tests compare the exact text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/CommandLine/ProgramArguments.h"

namespace harrowmet {
namespace {

using Kind = ProgramOption::Kind;

// Built on first use and shared by the tests. The line break in one description is there to test
// how the help indents a second line.
const ProgramArguments& service() {
    static const ProgramArguments arguments("svc", "[options]",
                                            {{"--foreground", Kind::flag, "", "log to standard error"},
                                             {"--state-folder", Kind::value, "DIR", "where state is kept\n(default /x)"},
                                             {"--mount", Kind::repeatedValue, "DIR", "a mount"}});
    return arguments;
}

/// A stream whose text can be read back after the call that wrote to it.
class Captured {
public:
    Captured() : file_(::open_memstream(&buffer_, &size_)) {}
    // The stream must be closed before the buffer is freed, since closing still flushes into it.
    // The buffer is the caller's to free.
    ~Captured() {
        if (file_) std::fclose(file_);
        std::free(buffer_);
    }
    std::FILE* file() const { return file_; }
    std::string text() {
        // The buffer pointer and size are up to date only after a flush, and a later write may
        // move the buffer.
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    // These two stay declared before `file_`: members are initialized in that order, so their
    // defaults cannot overwrite what opening the stream stores in them.
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

struct Parse {
    ProgramArguments::Outcome outcome;
    std::string out, err;
};

Parse run(std::vector<const char*> arguments) {
    // The parser expects the program name first, as in `main`: `{"--help"}` becomes two arguments,
    // `svc` and `--help`.
    arguments.insert(arguments.begin(), "svc");
    Captured out, err;
    Parse result{service().parse(static_cast<int>(arguments.size()), arguments.data(), out.file(), err.file()), {}, {}};
    result.out = out.text();
    result.err = err.text();
    return result;
}

TEST(ProgramArguments, RefusedCommandLinesNameTheArgumentInOneLineWithTheUsageStatus) {
    struct Case {
        std::vector<const char*> arguments;
        std::string named;
    };
    // A value option counts as lacking its value in three ways: nothing follows it, another option
    // follows it, or the text after `=` is empty.
    const std::vector<Case> cases{
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--foreground", "extra"}, "unexpected argument extra"},
        {{"-x"}, "unknown option -x"},
        {{"--state-folder"}, "--state-folder needs a value (DIR)"},
        {{"--state-folder", "--foreground"}, "--state-folder needs a value (DIR)"},
        {{"--state-folder="}, "--state-folder needs a value (DIR)"},
        {{"--state-folder", "/a", "--state-folder", "/b"}, "--state-folder given twice"},
        {{"--foreground", "--foreground"}, "--foreground given twice"},
        {{"--foreground=yes"}, "--foreground takes no value"},
        // What the terminal would take as control sequences or broken text is shown escaped.
        {{"--bad\x1b[31m\xff"}, "unknown option --bad\\x1b[31m\\xff"},
    };
    for (const Case& c : cases) {
        const Parse result = run(c.arguments);
        EXPECT_FALSE(result.outcome.parsed) << c.named;
        EXPECT_EQ(result.outcome.exitStatus, ProgramExit::usage) << c.named;
        // Compares the whole error text, so a second complaint about the same command line would
        // fail too.
        EXPECT_EQ(result.err, "svc: " + c.named + " (see svc --help)\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST(ProgramArguments, HelpPrintsTheUsageAndEndsWithSuccessWhateverElseIsGiven) {
    for (const std::vector<const char*>& arguments :
         {std::vector<const char*>{"--help"}, {"-h"}, {"--foreground", "--help", "--unknown"}}) {
        const Parse result = run(arguments);
        EXPECT_FALSE(result.outcome.parsed);
        EXPECT_EQ(result.outcome.exitStatus, ProgramExit::success);
        EXPECT_EQ(result.err, "");
        // Descriptions start at column 22: two spaces, the longest option with its value name
        // (`--state-folder DIR`, 18 characters) and two more spaces. Continuation lines are
        // indented to the same column.
        EXPECT_EQ(result.out,
                  "usage: svc [options]\n"
                  "  --foreground        log to standard error\n"
                  "  --state-folder DIR  where state is kept\n"
                  "                      (default /x)\n"
                  "  --mount DIR         a mount\n"
                  "  --help              print this text and exit\n");
    }
}

TEST(ProgramArguments, ReadsFlagsValuesAndRepeatedValues) {
    // Mixes both ways to give a value. `-dash` is accepted as the value of `--mount` although it
    // starts with a dash, while `--foreground` after `--state-folder` is refused above.
    const Parse result = run({"--mount", "/a", "--state-folder=/s", "--foreground", "--mount=/b", "--mount", "-dash"});
    ASSERT_TRUE(result.outcome.parsed) << result.err;
    const auto& parsed = *result.outcome.parsed;
    EXPECT_TRUE(parsed.has("--foreground"));
    EXPECT_EQ(parsed.value("--state-folder"), "/s");
    // Repeated values keep their command-line order, whichever way each was written.
    EXPECT_EQ(parsed.values("--mount"), (std::vector<std::string>{"/a", "/b", "-dash"}));
    EXPECT_EQ(result.err, "");

    const Parse empty = run({});
    ASSERT_TRUE(empty.outcome.parsed);
    EXPECT_FALSE(empty.outcome.parsed->has("--foreground"));
    // An absent single value is `nullopt`, while an absent repeated one is an empty list.
    EXPECT_EQ(empty.outcome.parsed->value("--state-folder"), std::nullopt);
    EXPECT_TRUE(empty.outcome.parsed->values("--mount").empty());
}

}  // namespace
}  // namespace harrowmet
