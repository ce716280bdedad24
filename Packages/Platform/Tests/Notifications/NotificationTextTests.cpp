/*
 * Runs one table of byte strings through both notificationText::plain and
 * notificationText::markupEscaped and compares the results with exact expected bytes. In both
 * results, control, separator and direction characters vanish and invalid UTF-8 turns into U+FFFD,
 * so the two differ just where &, <, >, a double quote or an apostrophe occurs. Giving an input
 * once with both expectations ties the two functions to the same filtering.
 */
#include "Platform/Notifications/NotificationText.h"

#include <gtest/gtest.h>

#include <string>

namespace harrowmet {
namespace {

struct TextCase {
    const char* name;
    std::string input;
    std::string plain;
    std::string escaped;
};

TEST(NotificationText, MarkupCharactersControlsAndInvalidBytes) {
    // U+FFFD in UTF-8. One is expected per rejected byte, not per broken sequence: the cut pair E6
    // 9D gives two, F4 90 80 80 gives four.
    const std::string replacement = "\xEF\xBF\xBD";
    // The explicit length 15 keeps the NUL inside the control row. Literals are split after a hex
    // escape where the next letter, such as b, would be read as another hex digit.
    const TextCase cases[] = {
        {"plain text stays", "Firefox", "Firefox", "Firefox"},
        {"ampersand", "Tom & Jerry", "Tom & Jerry", "Tom &amp; Jerry"},
        {"tags", "<b>bold</b>", "<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"quotes", "say \"hi\" it's", "say \"hi\" it's", "say &quot;hi&quot; it&#39;s"},
        {"an entity is escaped, not kept", "&lt;", "&lt;", "&amp;lt;"},
        {"link markup", "<a href='x'>y</a>", "<a href='x'>y</a>", "&lt;a href=&#39;x&#39;&gt;y&lt;/a&gt;"},
        {"C0 controls and DEL removed", std::string("a\tb\nc\rd\x1b[0m\x7f" "e\0f", 15), "abcd[0mef", "abcd[0mef"},
        {"C1 controls removed", "a\xC2\x85" "b\xC2\x9B" "c", "abc", "abc"},
        {"line and paragraph separators removed", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "abc", "abc"},
        {"bidirectional overrides removed", "moc.\xE2\x80\xAE" "evil\xE2\x81\xA6" "x\xE2\x80\x8F", "moc.evilx", "moc.evilx"},
        {"non-ASCII text kept", "Grüße 東京 \xF0\x9F\x94\x92", "Grüße 東京 \xF0\x9F\x94\x92", "Grüße 東京 \xF0\x9F\x94\x92"},
        {"stray bytes replaced", "a\xFF" "b\x80", "a" + replacement + "b" + replacement, "a" + replacement + "b" + replacement},
        {"cut sequence replaced", "end\xE6\x9D", "end" + replacement + replacement, "end" + replacement + replacement},
        {"overlong slash replaced", "\xC0\xAF", replacement + replacement, replacement + replacement},
        {"surrogate replaced", "\xED\xA0\x80", replacement + replacement + replacement, replacement + replacement + replacement},
        {"above U+10FFFF replaced", "\xF4\x90\x80\x80<", replacement + replacement + replacement + replacement + "<",
         replacement + replacement + replacement + replacement + "&lt;"},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notificationText::plain(c.input), c.plain) << c.name;
        EXPECT_EQ(notificationText::markupEscaped(c.input), c.escaped) << c.name;
    }
}

}  // namespace
}  // namespace harrowmet
