#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "Application/Support/SingleInstance.h"

namespace harrowmet {
namespace {

struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/harrowmet-instance-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

/// Runs `acquire` in a child process and returns its outcome (as the child's exit status).
int outcomeInChild(const std::string& folder, const SingleInstance::Request& request, uid_t asUser = ::getuid()) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (asUser != ::getuid() && ::setresuid(asUser, asUser, asUser) != 0) ::_exit(90);
        auto [outcome, instance] = SingleInstance::acquire(folder, request);
        ::_exit(static_cast<int>(outcome));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ASecondCopyHandsItsRequestOverAndTheFirstTakesIt) {
    TempFolder temp;
    const std::string folder = temp.path + "/instance";
    auto [outcome, first] = SingleInstance::acquire(folder, {});
    ASSERT_EQ(outcome, SingleInstance::Outcome::primary);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<SingleInstance::Request> received;
    first->listen([&](SingleInstance::Request request) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(request));
        arrived.notify_all();
    });

    // A link whose text holds what a shell or a decoder might misread, passed as written.
    const SingleInstance::Request request{{"harrowmet://protect?action=block&bundle=a%2bb", "--autostart"}};
    EXPECT_EQ(outcomeInChild(folder, request), static_cast<int>(SingleInstance::Outcome::handedOver));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
    EXPECT_EQ(received.front(), request);
}

TEST(SingleInstance, TheLockIsFreedWithTheRunningCopy) {
    TempFolder temp;
    {
        auto [outcome, first] = SingleInstance::acquire(temp.path, {});
        ASSERT_EQ(outcome, SingleInstance::Outcome::primary);
    }
    // The next copy runs (the stale socket is replaced).
    EXPECT_EQ(outcomeInChild(temp.path, {}), static_cast<int>(SingleInstance::Outcome::primary));
}

TEST(SingleInstance, AFolderOpenToOthersOrOwnedByAnotherUserIsNotUsed) {
    TempFolder temp;
    ASSERT_EQ(::chmod(temp.path.c_str(), 0755), 0);
    EXPECT_EQ(SingleInstance::acquire(temp.path, {}).first, SingleInstance::Outcome::unsafeFolder);
    ASSERT_EQ(::chmod(temp.path.c_str(), 0700), 0);

    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto [outcome, first] = SingleInstance::acquire(temp.path, {});
    ASSERT_EQ(outcome, SingleInstance::Outcome::primary);
    // Another user cannot use (nor reach through) this user's folder.
    EXPECT_EQ(outcomeInChild(temp.path, {{"--x"}}, 65534), static_cast<int>(SingleInstance::Outcome::unsafeFolder));
}

// Without a runtime folder the shared temporary folder is used, where another user can make the folder
// first: it is still named, so that the launch refuses it instead of running undetected.
TEST(SingleInstance, WithoutARuntimeFolderTheTemporaryFoldersOneIsNamedEvenWhenAnotherUserMadeIt) {
    TempFolder temp;
    const std::string expected = temp.path + "/harrowmet-" + std::to_string(::getuid());
    EXPECT_EQ(SingleInstance::folderFor(nullptr, temp.path), expected);
    EXPECT_EQ(SingleInstance::folderFor("relative", temp.path), expected);
    // A runtime folder open to others is not used either.
    ASSERT_EQ(::chmod(temp.path.c_str(), 0755), 0);
    EXPECT_EQ(SingleInstance::folderFor(temp.path.c_str(), temp.path), expected);
    ASSERT_EQ(::chmod(temp.path.c_str(), 0700), 0);
    EXPECT_EQ(SingleInstance::folderFor(temp.path.c_str(), "/nowhere"), temp.path + "/harrowmet");

    ASSERT_EQ(::mkdir(expected.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
    EXPECT_EQ(SingleInstance::acquire(SingleInstance::folderFor(nullptr, temp.path), {}).first,
              SingleInstance::Outcome::unsafeFolder);
    if (::getuid() != 0) return;
    // Made by another user, even closed to others.
    ASSERT_EQ(::chmod(expected.c_str(), 0700), 0);
    ASSERT_EQ(::chown(expected.c_str(), 65534, 65534), 0);
    EXPECT_EQ(SingleInstance::acquire(SingleInstance::folderFor(nullptr, temp.path), {}).first,
              SingleInstance::Outcome::unsafeFolder);
}

TEST(SingleInstance, RequestBytes) {
    const SingleInstance::Request request{{"", "a b", "harrowmet://x"}};
    EXPECT_EQ(decodeInstanceRequest(encodeInstanceRequest(request)), request);
    EXPECT_EQ(decodeInstanceRequest(""), SingleInstance::Request{});
    EXPECT_EQ(decodeInstanceRequest(std::string("no end")), std::nullopt);
}

}  // namespace
}  // namespace harrowmet
