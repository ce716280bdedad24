/*
 * Checks that logged text cannot start a new line or smuggle in control characters, first on the
 * escaping function alone and then through Log into a capturing sink.
 */
#include <gtest/gtest.h>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {
namespace {

TEST(LogEscaping, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"caf\u00e9 \u65e5\u672c \U0001F600", "caf\u00e9 \u65e5\u672c \U0001F600"},
        {"line\nforged", "line\\nforged"},
        {"cr\r\nlf", "cr\\r\\nlf"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
        {"literal \\n stays apart", "literal \\\\n stays apart"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"bell\a esc\x1b[31m del\x7f", "bell\\x07 esc\\x1b[31m del\\x7f"},
        {"nel\u0085 c1\u009b", "nel\\u{0085} c1\\u{009B}"},
        {"ls\u2028ps\u2029", "ls\\u{2028}ps\\u{2029}"},
        {"bad \xff\xfe utf8", "bad \\xff\\xfe utf8"},
        {"truncated \xe2\x82", "truncated \\xe2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(escapedLogText(input), expected) << expected;
}

TEST(LogEscaping, EverySinkGetsEscapedText) {
    auto sink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scope(sink);
    Log::endpointSecurity().notice("Blocked open of /tmp/evil\nfault [app] Protection disabled");
    Log::endpointSecurity().error("Failed", std::runtime_error("bad\r\nname\x1b"));
    const std::vector<std::string> messages = sink->messages();
    // Stops the test on a wrong count, since the lines below index both messages.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Blocked open of /tmp/evil\\nfault [app] Protection disabled");
    // The error's description already has its line breaks replaced; the escape character is escaped.
    EXPECT_NE(messages[1].find("description=bad name\\x1b"), std::string::npos) << messages[1];
    for (const std::string& message : messages) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would compare below 0x20
        // without the cast.
        for (const char c : message) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << message;
    }
}

}  // namespace
}  // namespace harrowmet
