#pragma once

// The command lines of the product's programs, read one way: `--help` prints the usage and ends the
// program with success; an unknown argument, a missing value or a repeated option is named in one line
// and ends it with the usage status. The same causes end every program with the same status.

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowmet {

/// Exit statuses shared by the programs (the root helper keeps its own: they are its outcome).
namespace ProgramExit {
inline constexpr int success = 0;
inline constexpr int failure = 1;
/// A command line that cannot be used.
inline constexpr int usage = 2;
/// Started without the privilege it needs (EX_NOPERM: a unit does not restart for it).
inline constexpr int noPrivilege = 77;
}  // namespace ProgramExit

struct ProgramOption {
    enum class Kind { flag, value, repeatedValue };
    std::string name;       // with its dashes: "--state-folder"
    Kind kind = Kind::flag;
    std::string valueName;  // in the usage: "DIR"
    std::string help;       // one line or more; later lines are indented under the first
};

class ProgramArguments {
public:
    struct Parsed {
        bool has(std::string_view name) const;
        /// The value of a value option, none when not given.
        std::optional<std::string> value(std::string_view name) const;
        /// Every value of a repeated option, in order.
        std::vector<std::string> values(std::string_view name) const;

        std::map<std::string, std::vector<std::string>, std::less<>> given;
    };

    /// The result of reading a command line: the options, or the status to end the program with (after
    /// the usage or the error was printed).
    struct Outcome {
        std::optional<Parsed> parsed;
        int exitStatus = ProgramExit::success;
    };

    ProgramArguments(std::string program, std::string synopsis, std::vector<ProgramOption> options,
                     std::string description = {});

    /// Reads argv[1...]. `--help` (or `-h`) prints the usage to `out`; errors go to `err` in one line
    /// naming the argument, followed by a hint to --help.
    Outcome parse(int argc, const char* const* argv, std::FILE* out = stdout, std::FILE* err = stderr) const;

    /// Prints "<program>: <message>" and the hint to --help to `err`; returns the usage status. For what
    /// a program checks beyond the grammar (a folder that must be absolute, options that go together).
    int usageError(const std::string& message, std::FILE* err = stderr) const;

    std::string usage() const;
    const std::string& program() const { return program_; }

private:
    const ProgramOption* find(std::string_view name) const;

    std::string program_;
    std::string synopsis_;
    std::vector<ProgramOption> options_;
    std::string description_;
};

}  // namespace harrowmet
