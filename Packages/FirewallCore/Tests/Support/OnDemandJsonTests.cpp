#include <gtest/gtest.h>

#include <string>

#include "FirewallCore/Support/OnDemandJson.h"

namespace harrowmet {
namespace {

using ondemand::textHash;

// The readers' caches find a repeated value by this hash: equal texts must hash alike wherever
// they lie, and a change in any byte (in any lane, in the tail, or of the length) must show.
TEST(OnDemandTextHash, EqualTextsAgreeAndEveryByteCounts) {
    for (std::size_t length = 0; length <= 100; ++length) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        const std::string copy = "x" + text;
        EXPECT_EQ(textHash(text), textHash(std::string_view(copy).substr(1))) << length;
        for (std::size_t at = 0; at < length; ++at) {
            std::string changed = text;
            changed[at] = static_cast<char>(changed[at] ^ 0x01);
            EXPECT_NE(textHash(changed), textHash(text)) << length << " at " << at;
        }
        EXPECT_NE(textHash(text + '\0'), textHash(text)) << length;
    }
}

TEST(OnDemandTextHash, SwappedWordsDiffer) {
    // Lanes that were merely added up would not see their order.
    const std::string a = "AAAAAAAABBBBBBBBCCCCCCCCDDDDDDDD";
    const std::string b = "BBBBBBBBAAAAAAAACCCCCCCCDDDDDDDD";
    const std::string c = "AAAAAAAABBBBBBBBDDDDDDDDCCCCCCCC";
    EXPECT_NE(textHash(a), textHash(b));
    EXPECT_NE(textHash(a), textHash(c));
}

}  // namespace
}  // namespace harrowmet
