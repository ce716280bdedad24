/*
 * Checks the text search over activity events. A query is split at whitespace into words folded
 * for case, accents and width, and it matches when every word occurs somewhere in the text. The
 * text is either given directly or put together from an event and an optional display name. Both
 * sides have to be folded alike, which is why the tests vary the spelling in the query and in the
 * event.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Activity/ActivityTestSupport.h"
#include "FirewallCore/Activity/ActivitySearch.h"

namespace harrowmet {
namespace {

using testing::EventSpec;

TEST(ActivitySearch, EmptyQueriesMatchEverything) {
    // An ideographic space and a line separator count as whitespace too, so these queries yield no
    // words. With no word that could be missing, even the empty text matches.
    for (const char* q : {"", "   ", "\n\t \r\n", "\u3000\u2028"}) {
        const ActivitySearch s(q);
        EXPECT_TRUE(s.isEmpty()) << q;
        EXPECT_TRUE(s.matches(EventSpec{}.make(), std::nullopt));
        EXPECT_TRUE(s.matches("anything"));
        EXPECT_TRUE(s.matches(""));
    }
}

TEST(ActivitySearch, WordsAreSplitAtWhitespaceAndFolded) {
    // Two spaces, a line break, an ideographic space; capitals, an accented capital, full-width letters.
    const ActivitySearch s("SAFARI  \u00C9t\u00C9\n\uFF23\uFF35\uFF32\uFF2C\u3000x");
    EXPECT_EQ(s.words(), (std::vector<std::string>{"safari", "ete", "curl", "x"}));
    // Equality and hash go by the folded words, so differences in spacing, case or accents in the
    // typed query do not matter.
    EXPECT_EQ(s, ActivitySearch("safari ete curl x"));
    EXPECT_EQ(std::hash<ActivitySearch>{}(s), std::hash<ActivitySearch>{}(ActivitySearch("safari ete curl x")));
}

TEST(ActivitySearch, EveryWordMustOccurIgnoringCaseAccentsAndWidth) {
    const ActivitySearch s("R\u00C9SUM\u00C9  Notes");
    EventSpec both;
    both.target = "/Users/me/R\u00e9sum\u00e9 notes.txt";
    EventSpec plain;
    plain.target = "/Users/me/resume-NOTES.txt";
    EventSpec decomposed;
    decomposed.target = "/Users/me/re\u0301sume\u0301/notes";
    EventSpec wide;
    wide.target = "/Users/me/\uFF52\uFF45\uFF53\uFF55\uFF4D\uFF45 notes";
    EventSpec onlyOne;
    onlyOne.target = "/Users/me/resume.txt";
    for (const EventSpec* e : {&both, &plain, &decomposed, &wide}) EXPECT_TRUE(s.matches(e->make(), std::nullopt)) << e->target;
    EXPECT_FALSE(s.matches(onlyOne.make(), std::nullopt));
    // The order of the words is free: here the text has them the other way round.
    EXPECT_TRUE(s.matches("NOTES about a r\u00e9sum\u00e9"));
    EXPECT_FALSE(s.matches("notes"));
}

TEST(ActivitySearch, HostAndPortForms) {
    const auto v6 = testing::connection("com.example.app", "2001:db8::1", 443).make();
    const auto host = testing::connection("com.example.app", "Example.COM", 443).make();
    const auto noPort = testing::connection("com.example.app", "example.com", std::nullopt).make();
    EXPECT_TRUE(ActivitySearch("[2001:db8::1]:443").matches(v6, std::nullopt));
    // An IPv6 address is joined to its port in brackets, as [2001:db8::1]:443. Without them the
    // typed text is not a substring, because the bracket stands between address and port.
    EXPECT_FALSE(ActivitySearch("2001:db8::1:443").matches(v6, std::nullopt));
    EXPECT_TRUE(ActivitySearch("example.com:443").matches(host, std::nullopt));
    EXPECT_FALSE(ActivitySearch("example.com:443").matches(noPort, std::nullopt));
    EXPECT_TRUE(ActivitySearch("example.com").matches(noPort, std::nullopt));
}

TEST(ActivitySearch, SearchedAndUnsearchedFields) {
    EventSpec e;
    e.subject = "com.example.editor";
    e.team = "TEAMXYZ";
    e.governing = "com.example.governor";
    e.executable = "/usr/local/bin/helperbinary";
    e.originBundlePath = "/Applications/Origin.app";
    e.chain = {"/bin/chainshell"};
    const auto event = e.make();
    for (const char* word : {"notes.txt", "editor", "helperbinary", "origin.app"})
        EXPECT_TRUE(ActivitySearch(word).matches(event, std::nullopt)) << word;
    // Team, governing identifier, chain, kind and outcome are left out of the search although the
    // event carries them.
    for (const char* word : {"teamxyz", "governor", "chainshell", "fileaccess", "allowed"})
        EXPECT_FALSE(ActivitySearch(word).matches(event, std::nullopt)) << word;

    // The query is two words. "editor" occurs in the subject, but "text" occurs nowhere until the
    // display name supplies it.
    EXPECT_FALSE(ActivitySearch("Text Editor").matches(event, std::nullopt));
    EXPECT_TRUE(ActivitySearch("Text Editor").matches(event, std::string("Text Editor")));
    // The pieces sit on separate lines, so a word never spans two of them.
    EXPECT_EQ(ActivitySearch::searchableText(event, std::string("Name")),
              "/Users/me/notes.txt\ncom.example.editor\nName\n/usr/local/bin/helperbinary\n/Applications/Origin.app");
}

TEST(ActivitySearch, InvalidUtf8NeitherCrashesNorSplits) {
    // The literal is in two parts because c and d are hex digits and would otherwise be read as
    // part of the \xFF escape.
    const ActivitySearch s("ab\xFF" "cd ef");
    ASSERT_EQ(s.words().size(), 2u);
    // The stray byte has to fold the same way in query and text, or the first word would not be
    // found.
    EXPECT_TRUE(s.matches("xx ab\xFF" "cd yy ef"));
}

}  // namespace
}  // namespace harrowmet
