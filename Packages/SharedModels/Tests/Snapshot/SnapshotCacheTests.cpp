#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "SharedModels/Snapshot/SnapshotCache.h"
#include "SnapshotTestSupport.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;
using testing::makeEnvelope;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), path.string());
    return info.st_mode & 07777;
}

timespec modifiedOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtim;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

struct Crash : std::runtime_error {
    Crash() : std::runtime_error("stopped") {}
};

class SnapshotCacheTests : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        folder_ = root_ / "state";
        file_ = folder_ / "policy-snapshot.json";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path folder_;
    fs::path file_;
    std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedLog_{log_};
};

TEST_F(SnapshotCacheTests, PrivilegedCacheLivesInTheServicesStateFolder) {
    EXPECT_EQ(SnapshotCache::privileged().fileURL(), fs::path("/var/lib/harrowmet/policy-snapshot.json"));
}

TEST_F(SnapshotCacheTests, StoresOnlyNewerVersions) {
    const SnapshotCache cache(file_);
    EXPECT_FALSE(cache.load());
    EXPECT_TRUE(cache.store(makeEnvelope(5)));
    const std::string bytes = readText(file_);
    EXPECT_EQ(bytes, makeEnvelope(5).encoded());
    const timespec modified = modifiedOf(file_);

    for (const std::uint64_t version : {5u, 3u}) {
        EXPECT_FALSE(cache.store(makeEnvelope(version))) << version;
        EXPECT_EQ(readText(file_), bytes) << version;
        EXPECT_EQ(modifiedOf(file_).tv_sec, modified.tv_sec) << version;
        EXPECT_EQ(modifiedOf(file_).tv_nsec, modified.tv_nsec) << version;
    }
    // The same version in a file this process did not write: the same text, or other text that
    // decodes to that version.
    for (const std::string& other : {bytes, Json::parse(bytes).dump(2)}) {
        writeText(file_, other);
        EXPECT_FALSE(SnapshotCache(file_).store(makeEnvelope(5)));
        EXPECT_FALSE(SnapshotCache(file_).store(makeEnvelope(4)));
        EXPECT_EQ(readText(file_), other);
    }

    EXPECT_TRUE(cache.store(makeEnvelope(6)));
    EXPECT_EQ(cache.load(), makeEnvelope(6));
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"policy-snapshot.json"});  // no temporary file left
    EXPECT_TRUE(log_->entries().empty());
}

// A service stores the text it received: those very bytes (here spaced out, as no encoder writes
// them), under the same rule of newer versions only, and they load as the envelope.
TEST_F(SnapshotCacheTests, StoresTheReceivedTextAsItCame) {
    const SnapshotCache cache(file_);
    const std::string received = Json::parse(makeEnvelope(5).encoded()).dump(2);
    ASSERT_EQ(SnapshotEnvelope::decode(received), makeEnvelope(5));
    EXPECT_TRUE(cache.store(makeEnvelope(5), received));
    EXPECT_EQ(readText(file_), received);
    EXPECT_EQ(SnapshotCache(file_).load(), makeEnvelope(5));

    for (const std::uint64_t version : {5u, 4u}) {
        EXPECT_FALSE(cache.store(makeEnvelope(version), makeEnvelope(version).encoded())) << version;
        EXPECT_EQ(readText(file_), received) << version;
    }
    // The other service wrote this same text first: nothing to write, whatever the encoder gives.
    fs::remove(file_);
    writeText(file_, received);
    EXPECT_FALSE(SnapshotCache(file_).store(makeEnvelope(5), received));

    const std::string newer = makeEnvelope(6).encoded();
    EXPECT_TRUE(cache.store(makeEnvelope(6), newer));
    EXPECT_EQ(readText(file_), newer);
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"policy-snapshot.json"});
    EXPECT_TRUE(log_->entries().empty());
}

TEST_F(SnapshotCacheTests, UnusableFileIsAbsentReportedOnceAndReplaced) {
    fs::create_directories(folder_);
    Json noSettings = Json::parse(makeEnvelope(9).encoded());
    noSettings.erase("settings");
    for (const std::string& content : {std::string("not an envelope"), std::string(), noSettings.dump()}) {
        log_->clear();
        writeText(file_, content);
        const SnapshotCache cache(file_);
        EXPECT_FALSE(cache.load()) << content;
        EXPECT_FALSE(cache.load()) << content;
        const auto entries = log_->entries();
        ASSERT_EQ(entries.size(), 1u) << content;  // once, however often it is read
        EXPECT_EQ(entries[0].level, LogLevel::warning);
        EXPECT_NE(entries[0].message.find("treated as absent"), std::string::npos);

        // Even a higher version in a file that does not decode does not hold a newer envelope back.
        EXPECT_TRUE(cache.store(makeEnvelope(2))) << content;
        EXPECT_EQ(cache.load(), makeEnvelope(2)) << content;
        EXPECT_EQ(log_->entries().size(), 1u) << content;
    }
}

TEST_F(SnapshotCacheTests, FolderAndFileAreOwnerOnly) {
    // Missing folders are created owner-only.
    const fs::path nested = root_ / "a" / "b" / "policy-snapshot.json";
    EXPECT_TRUE(SnapshotCache(nested).store(makeEnvelope(1)));
    EXPECT_EQ(modeOf(root_ / "a"), 0700u);
    EXPECT_EQ(modeOf(root_ / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(nested), 0600u);

    // Existing ones with other permissions are corrected.
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0755);
    writeText(file_, makeEnvelope(1).encoded());
    ::chmod(file_.c_str(), 0644);
    EXPECT_TRUE(SnapshotCache(file_).store(makeEnvelope(2)));
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(SnapshotCacheTests, StopBeforeTheRenameLeavesTheOldCacheWhole) {
    ASSERT_TRUE(SnapshotCache(file_).store(makeEnvelope(5)));
    const std::string old = readText(file_);

    bool stopped = false;
    const SnapshotCache crashing(file_, [&](SnapshotCache::WriteStep step, const fs::path& temporary) {
        if (step != SnapshotCache::WriteStep::temporaryWritten) return;
        // What a crash at this point leaves on disk: the new bytes complete in an owner-only
        // temporary file beside the cache, and the cache untouched.
        EXPECT_EQ(temporary.parent_path(), folder_);
        EXPECT_EQ(readText(temporary), makeEnvelope(6).encoded());
        EXPECT_EQ(modeOf(temporary), 0600u);
        EXPECT_EQ(readText(file_), old);
        EXPECT_EQ(SnapshotCache(file_).load(), makeEnvelope(5));
        stopped = true;
        throw Crash();
    });
    EXPECT_THROW(crashing.store(makeEnvelope(6)), Crash);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(readText(file_), old);
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"policy-snapshot.json"});

    EXPECT_TRUE(SnapshotCache(file_).store(makeEnvelope(6)));
    EXPECT_EQ(SnapshotCache(file_).load(), makeEnvelope(6));
}

TEST_F(SnapshotCacheTests, TemporaryFilesOfAnInterruptedStoreAreRemovedLater) {
    fs::create_directories(folder_);
    const fs::path abandoned = folder_ / ".policy-snapshot.json.0123456789abcdef.tmp";
    const fs::path recent = folder_ / ".policy-snapshot.json.fedcba9876543210.tmp";
    const fs::path unrelated = folder_ / ".other.json.0123456789abcdef.tmp";
    for (const fs::path& path : {abandoned, recent, unrelated}) writeText(path, "partial");
    const auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(abandoned, twoHoursAgo);
    fs::last_write_time(unrelated, twoHoursAgo);

    EXPECT_TRUE(SnapshotCache(file_).store(makeEnvelope(1)));
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(recent));  // possibly another writer's, still at work
    EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(SnapshotCacheTests, WriteFailureIsThrownAndKeepsTheCache) {
    // A folder that cannot be made: a file stands where it should be.
    writeText(root_ / "blocked", "x");
    EXPECT_THROW(SnapshotCache(root_ / "blocked" / "policy-snapshot.json").store(makeEnvelope(1)), std::system_error);

    // A cache name taken by a folder: the rename fails, the temporary file goes.
    fs::create_directories(folder_ / "policy-snapshot.json" / "inside");
    EXPECT_THROW(SnapshotCache(file_).store(makeEnvelope(1)), std::system_error);
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"policy-snapshot.json"});
}

TEST_F(SnapshotCacheTests, TwoWritersLeaveAWholeFile) {
    // Both services write the same file without a common lock: whatever the interleaving, every read
    // finds one whole envelope, and the file ends with one of the two last offered.
    std::vector<SnapshotEnvelope> envelopes;
    for (std::uint64_t version = 1; version <= 12; ++version) envelopes.push_back(makeEnvelope(version));
    const auto writer = [&](std::size_t first) {
        const SnapshotCache cache(file_);
        for (std::size_t i = first; i < envelopes.size(); i += 2) {
            cache.store(envelopes[i]);
            const auto seen = cache.load();
            ASSERT_TRUE(seen);
            EXPECT_GE(seen->version(), 1u);
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    a.join();
    b.join();
    const auto final = SnapshotCache(file_).load();
    ASSERT_TRUE(final);
    EXPECT_GE(final->version(), 11u);
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"policy-snapshot.json"});
}

TEST_F(SnapshotCacheTests, ClearRemovesTheFileAndIgnoresFailures) {
    const SnapshotCache cache(file_);
    ASSERT_TRUE(cache.store(makeEnvelope(4)));
    cache.clear();
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_NO_THROW(cache.clear());
    EXPECT_TRUE(cache.store(makeEnvelope(1)));  // nothing cached any more: any version is newer
}

}  // namespace
}  // namespace harrowmet
