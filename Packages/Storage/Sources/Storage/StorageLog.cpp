/*
 * Provides two ready-made logs: one writes each entry as a line to stderr, the other drops it.
 */
#include "Storage/StorageLog.h"

#include "Storage/SQLite/StorageError.h"

#include <cstdio>
#include <string>

namespace harrowmet {

namespace {
void writeLine(std::string_view level, std::string_view message) {
    // A string_view need not end in a NUL, so %.*s is given the length, which printf requires as
    // an int.
    std::fprintf(stderr, "[storage] %.*s: %.*s\n", static_cast<int>(level.size()), level.data(),
                 static_cast<int>(message.size()), message.data());
}
}  // namespace

StorageLog StorageLog::standardError() {
    return StorageLog{
        [](std::string_view m) { writeLine("info", m); },
        [](std::string_view m) { writeLine("notice", m); },
        [](std::string_view m, std::exception_ptr e) { writeLine("error", std::string(m) + ": " + describeError(e)); },
    };
}

StorageLog StorageLog::discarding() {
    // These are lambdas that do nothing, not empty std::function objects, because calling an empty
    // one throws std::bad_function_call.
    return StorageLog{[](std::string_view) {}, [](std::string_view) {}, [](std::string_view, std::exception_ptr) {}};
}

}  // namespace harrowmet
