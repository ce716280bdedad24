#include <gtest/gtest.h>

#include "FirewallCore/File/EffectiveFilePolicy.h"
#include "FirewallCore/File/RuntimeFiles.h"

namespace harrowmet {
namespace {

using S = FileOperationSet;
using G = FileAccessGrant;

TEST(RuntimeFiles, NamesWhatAProgramNeedsToStartAndNothingBeside) {
    struct Case {
        const char* path;
        FileOperationSet operations;
    };
    const Case cases[] = {
        {"/etc/ld.so.cache", S::read},
        {"/lib/x86_64-linux-gnu/libc.so.6", S::read},
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", S::read},
        {"/usr/lib/locale/locale-archive", S::read},
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", S::read},
        {"/proc/self/maps", S::read},
        {"/dev/null", S::read | S::modify},
        {"/dev/urandom", S::read},
        // Neighbours by prefix, other case and other files of the same folders are not in the set.
        {"/usr/libexec/helper", S::none},
        {"/usr/lib64x/x", S::none},
        {"/USR/lib/libc.so.6", S::none},
        {"/etc/ld.so.cache.old", S::none},
        {"/etc/shadow", S::none},
        {"/etc", S::none},
        {"/usr", S::none},
        {"/dev/sda", S::none},
        {"/proc/1/environ", S::none},
        {"/home/alice/.config/x", S::none},
        {"/", S::none},
    };
    for (const Case& c : cases) EXPECT_EQ(RuntimeFiles::operations(FilePath(c.path)), c.operations) << c.path;
    for (const RuntimeFiles::Entry& e : RuntimeFiles::entries())
        EXPECT_FALSE(RuntimeFiles::operations(FilePath(e.path)).isEmpty()) << e.path;
}

EffectiveFilePolicy policyWith(G defaultGrant, std::vector<Sourced<FileRule>> rules = {},
                               std::vector<ForcedFileRestriction> locks = {}) {
    return EffectiveFilePolicy(Sourced<G>(defaultGrant, PolicySource::app), std::move(rules), std::move(locks),
                               FilePathMatchingOptions::default_);
}

// A default that withholds reading lets the runtime files through; a rule or a lock at the place
// decides as written, and what the default already allows is left alone.
TEST(RuntimeFiles, TheDefaultGrantNeverWithholdsThemButRulesAndLocksDecide) {
    const FilePath libc("/usr/lib/x86_64-linux-gnu/libc.so.6");

    const FileAccessDecision isolated = policyWith(G::noAccess).access(libc);
    EXPECT_TRUE(isolated.allows(FileOperation::read));
    EXPECT_FALSE(isolated.allows(FileOperation::modify));
    EXPECT_FALSE(isolated.matchedRule);
    EXPECT_EQ(isolated.baseGrant.source, PolicySource::app);

    // Asked by default: read without asking, anything else still asked.
    const FileAccessDecision asking = policyWith(G::ask).access(libc);
    EXPECT_TRUE(asking.allows(FileOperation::read));
    EXPECT_TRUE(asking.asks(FileOperation::modify));

    EXPECT_EQ(policyWith(G::fullAccess).access(libc).grant(), G::fullAccess);
    EXPECT_EQ(policyWith(G::noAccess).access(FilePath("/home/alice/notes.txt")).grant(), G::noAccess);

    const Sourced<FileRule> denyLib(FileRule(Uuid::random(), FilePath("/usr/lib"), true, G::noAccess), PolicySource::app);
    EXPECT_FALSE(policyWith(G::noAccess, {denyLib}).access(libc).allows(FileOperation::read));

    const ForcedFileRestriction lock(Uuid::random(), FilePath("/usr/lib"), true, S::read);
    EXPECT_FALSE(policyWith(G::noAccess, {}, {lock}).access(libc).allows(FileOperation::read));
}

}  // namespace
}  // namespace harrowmet
