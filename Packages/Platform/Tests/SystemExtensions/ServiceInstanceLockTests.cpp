/*
 * Checks that a service cannot be started twice on the same folders, using real lock files in a
 * temporary folder. Taking the lock yields either an object that holds it or a refusal, which
 * describes the obstacle and may give the pid of the holder. The lock lasts as long as that
 * object, so the tests keep the first result in a variable while they try again. A single process
 * can play both copies because the lock belongs to the open file and not to the process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "Platform/SystemExtensions/ServiceInstanceLock.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

// Gives each test a new folder with one subfolder for state and one for sockets, the two places in
// which a service takes its lock.
class ServiceInstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-lock-XXXXXX").string();
        // A fatal failure here makes GoogleTest skip the test body, so no test works with an empty
        // root.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "state");
        fs::create_directories(root / "sockets");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::vector<std::string> folders() const { return {(root / "state").string(), (root / "sockets").string()}; }
    static std::string contents(const fs::path& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path root;
};

TEST_F(ServiceInstanceLockTest, ASecondCopyIsRefusedNamingThePidOfTheFirstUntilTheFirstGoes) {
    auto first = ServiceInstanceLock::acquire(folders(), "harrowmet-endpointd");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ServiceInstanceLock>>(first));
    const std::string pid = std::to_string(::getpid());
    // Each folder gets its own lock file, named after the service and holding the pid of its owner
    // and a line end.
    EXPECT_EQ(contents(root / "state" / "harrowmet-endpointd.lock"), pid + "\n");
    EXPECT_EQ(contents(root / "sockets" / "harrowmet-endpointd.lock"), pid + "\n");

    // The lock goes with the open file, so even a second open in the same process is refused.
    auto second = ServiceInstanceLock::acquire(folders(), "harrowmet-endpointd");
    ASSERT_TRUE(std::holds_alternative<ServiceInstanceLock::Refusal>(second));
    const auto& refusal = std::get<ServiceInstanceLock::Refusal>(second);
    // Both copies live in this process, so the holder named is the test itself.
    EXPECT_EQ(refusal.holder, ::getpid());
    EXPECT_NE(refusal.description.find("pid " + pid), std::string::npos) << refusal.description;
    EXPECT_NE(refusal.description.find("harrowmet-endpointd.lock"), std::string::npos) << refusal.description;

    // Another service in the same folders is not this one.
    auto other = ServiceInstanceLock::acquire(folders(), "harrowmet-netfilterd");
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ServiceInstanceLock>>(other));

    // Destroys only the lock; the variant still holds an empty pointer. The refusal and the lock
    // of the other service are still alive at this point, and neither may stop the third attempt.
    std::get<std::unique_ptr<ServiceInstanceLock>>(first).reset();
    auto third = ServiceInstanceLock::acquire(folders(), "harrowmet-endpointd");
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ServiceInstanceLock>>(third));
}

// A copy with its own state folder but the same socket folder would still replace the first one's socket.
TEST_F(ServiceInstanceLockTest, EitherSharedFolderIsEnoughToRefuseASecondCopy) {
    auto first = ServiceInstanceLock::acquire(folders(), "svc");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ServiceInstanceLock>>(first));
    fs::create_directories(root / "other-state");
    fs::create_directories(root / "other-sockets");
    // Each case shares exactly one folder with the first copy: the socket folder in one, the state
    // folder in the other. Between them the two attempts also name both new folders, which the
    // last attempt can lock only if neither stayed locked.
    const std::vector<std::vector<std::string>> cases = {
        {(root / "other-state").string(), (root / "sockets").string()},
        {(root / "state").string(), (root / "other-sockets").string()},
    };
    for (const auto& attempt : cases)
        EXPECT_TRUE(std::holds_alternative<ServiceInstanceLock::Refusal>(ServiceInstanceLock::acquire(attempt, "svc")))
            << attempt[0] << " " << attempt[1];
    // The refused attempts released what they had locked on the way.
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<ServiceInstanceLock>>(
        ServiceInstanceLock::acquire({(root / "other-state").string(), (root / "other-sockets").string()}, "svc")));
}

TEST_F(ServiceInstanceLockTest, OneFolderNamedTwiceIsLockedOnce) {
    const std::string folder = (root / "state").string();
    // The two spellings differ only by the slash at the end. Taken as two folders, the second
    // would be refused by the lock just taken on the first, and the service would stand in its own
    // way.
    auto lock = ServiceInstanceLock::acquire({folder, folder + "/"}, "svc");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ServiceInstanceLock>>(lock));
    EXPECT_EQ(std::get<std::unique_ptr<ServiceInstanceLock>>(lock)->paths().size(), 1u);
}

TEST_F(ServiceInstanceLockTest, ALinkOrAFolderInPlaceOfTheLockFileIsRefused) {
    const fs::path target = root / "elsewhere";
    // The text shows whether the link was followed: opening the target for writing could empty it
    // or put a pid in it, and the last check would fail.
    std::ofstream(target) << "keep\n";
    fs::create_symlink(target, root / "state" / "linked.lock");
    fs::create_directories(root / "state" / "folder.lock");
    for (const char* name : {"linked", "folder"}) {
        auto attempt = ServiceInstanceLock::acquire({(root / "state").string()}, name);
        ASSERT_TRUE(std::holds_alternative<ServiceInstanceLock::Refusal>(attempt)) << name;
        // No other copy is running, so the refusal must not name a holder. What stands in the way
        // is the kind of file.
        EXPECT_FALSE(std::get<ServiceInstanceLock::Refusal>(attempt).holder) << name;
    }
    EXPECT_EQ(contents(target), "keep\n");
}

TEST_F(ServiceInstanceLockTest, ALockFileWithoutAReadablePidStillRefusesWhileHeld) {
    auto first = ServiceInstanceLock::acquire({(root / "state").string()}, "svc");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ServiceInstanceLock>>(first));
    // The first copy's pid is overwritten with something that is not one.
    std::ofstream(root / "state" / "svc.lock") << "garbage";
    // The stream rewrote the same file in place, so the first lock still holds. The refusal rests
    // on the lock and not on the text, which serves only to name the holder.
    auto second = ServiceInstanceLock::acquire({(root / "state").string()}, "svc");
    ASSERT_TRUE(std::holds_alternative<ServiceInstanceLock::Refusal>(second));
    EXPECT_FALSE(std::get<ServiceInstanceLock::Refusal>(second).holder);
    // With no pid to give, the name of the lock file is what the reader has to go by.
    EXPECT_NE(std::get<ServiceInstanceLock::Refusal>(second).description.find("svc.lock"), std::string::npos);
}

}  // namespace
}  // namespace harrowmet
