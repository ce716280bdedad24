#include "SharedModels/ProcessInspection/ProcessInspector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/CodeSigning/TableIdentitySource.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

std::string statLine(int pid, int parent, long tty, unsigned long start) {
    return std::to_string(pid) + " (a) (b) S " + std::to_string(parent) + " 8 9 " + std::to_string(tty) +
           " -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + std::to_string(start) + " 1000 200 0 0 0 0\n";
}

class ProcTree {
public:
    ProcTree() {
        std::string pattern = fs::temp_directory_path().string() + "/harrowmet-inspect-XXXXXX";
        if (::mkdtemp(pattern.data())) root_ = pattern;
        write("stat", "cpu 1\nbtime 1700000000\n");
    }
    ~ProcTree() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    void write(const std::string& name, const std::string& text) const {
        const fs::path file = fs::path(root_) / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

ExecutableIdentity product(const std::string& path) {
    return {ExecutableIdentity::Kind::product, path, std::string("com.qemtor.harrowmet"), std::string("7KQ2WX5M3T")};
}
ExecutableIdentity platform(const std::string& path) {
    return {ExecutableIdentity::Kind::platform, path, std::nullopt, std::nullopt};
}
ExecutableIdentity unsignedCode(const std::string& path) {
    return {ExecutableIdentity::Kind::unsigned_, path, std::nullopt, std::nullopt};
}

class ProcessInspectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(proc.root().empty());
        proc.write("100/stat", statLine(100, 42, 34817, 500));
        proc.write("200/stat", statLine(200, 1, 0, 7));
        proc.write("self/stat", statLine(100, 42, 0, 1));
        code->setProcess(100, product("/usr/bin/harrowmet"));
        code->setProcess(200, platform("/usr/bin/bash"));
        code->setProcess(300, unsignedCode("/home/u/bin/t\xff\xfe"));  // no stat
    }

    ProcessInspector inspector() const { return ProcessInspector(std::make_shared<ProcReader>(proc.root()), code); }

    ProcTree proc;
    std::shared_ptr<TableIdentitySource> code = std::make_shared<TableIdentitySource>();
};

TEST_F(ProcessInspectorFixture, ProductCodeCarriesItsIdentifiersButIsNotPlatform) {
    const auto identity = inspector().identity(100);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(*identity, ProcessIdentity(100, 42, FilePath("/usr/bin/harrowmet"), std::string("com.qemtor.harrowmet"),
                                         std::string("com.qemtor.harrowmet"), std::string("7KQ2WX5M3T"), false,
                                         CodeIdentity::unknown, std::nullopt, std::nullopt, true));
}

TEST_F(ProcessInspectorFixture, PlatformCodeIsValidPlatformWithoutIdentifiers) {
    const auto identity = inspector().identity(200);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(*identity, ProcessIdentity(200, 1, FilePath("/usr/bin/bash"), std::nullopt, std::nullopt, std::nullopt, true,
                                         CodeIdentity(SignerType::platform, true), std::nullopt, std::nullopt, false));
}

TEST_F(ProcessInspectorFixture, UnreadableStatLeavesParentZeroAndTerminalUnknown) {
    const auto inspection = inspector().inspect(300);
    ASSERT_TRUE(inspection.has_value());
    EXPECT_EQ(inspection->identity.parentProcessID(), 0);
    EXPECT_EQ(inspection->identity.hasControllingTerminal(), std::nullopt);
    EXPECT_FALSE(inspection->identity.isPlatformBinary());
    EXPECT_EQ(inspection->identity.code(), CodeIdentity::unknown);
    // Bytes that are not UTF-8 each become U+FFFD.
    EXPECT_EQ(inspection->identity.executablePath().string(), "/home/u/bin/t\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ProcessInspectorFixture, NoIdentityWithoutAnExecutableOrAPositivePid) {
    const auto inspect = inspector();
    for (std::int32_t pid : {0, -1, 400}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(inspect.identity(pid).has_value());
    }
    proc.write("400/stat", statLine(400, 1, 0, 9));  // a stat alone is not enough
    EXPECT_FALSE(inspect.identity(400).has_value());
}

TEST_F(ProcessInspectorFixture, StartTimesInTicksAndInWholeSeconds) {
    const auto inspect = inspector();
    const auto hz = ProcReader::ticksPerSecond();
    EXPECT_EQ(inspect.startTimeTicks(100), 500);
    EXPECT_EQ(inspect.startTime(100), 1700000000 + 500 / hz);
    EXPECT_EQ(inspect.inspect(100)->startTimeTicks, 500u);
    EXPECT_FALSE(inspect.startTime(300).has_value());
    EXPECT_FALSE(inspect.startTimeTicks(0).has_value());

    auto pids = inspect.runningProcessIDs();
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<std::int32_t>{100, 200}));
}

// Hands out an identity and meanwhile lets the pid pass to a new process.
class ReusingSource final : public ExecutableIdentitySource {
public:
    explicit ReusingSource(const ProcTree& proc) : proc_(proc) {}
    std::optional<ExecutableIdentity> identityOfProcess(std::int32_t pid) override {
        proc_.write(std::to_string(pid) + "/stat", statLine(pid, 1, 0, 999));
        return unsignedCode("/tmp/new");
    }
    std::optional<ExecutableIdentity> identityOfFile(const std::string&) override { return std::nullopt; }

private:
    const ProcTree& proc_;
};

TEST_F(ProcessInspectorFixture, APidThatChangesHandsWhileReadIsNotDescribed) {
    ProcessInspector inspect(std::make_shared<ProcReader>(proc.root()), std::make_shared<ReusingSource>(proc));
    EXPECT_FALSE(inspect.identity(100).has_value());
    EXPECT_TRUE(inspect.identity(100).has_value());  // settled: the new process is described
}

TEST(ProcessInspectorLive, DescribesTheTestAndAPlatformChild) {
    const ProcessInspector& inspector = ProcessInspector::system();
    const auto self = inspector.identity(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->executablePath(), FilePath(fs::canonical("/proc/self/exe").string()));
    EXPECT_EQ(self->parentProcessID(), static_cast<std::int32_t>(::getppid()));
    EXPECT_FALSE(self->isPlatformBinary());
    EXPECT_FALSE(self->signingIdentifier().has_value());
    EXPECT_TRUE(self->hasControllingTerminal().has_value());

    if (!fs::exists("/var/lib/dpkg/info")) GTEST_SKIP() << "needs a dpkg system for platform code";
    // The process-wide reader reads dpkg's index in the background; until then nothing is platform code.
    ASSERT_TRUE(CodeSigningReader::system()->waitForIndex(std::chrono::seconds(60)));
    const std::string sleepPath = fs::canonical("/usr/bin/sleep").string();
    char* argv[] = {const_cast<char*>(sleepPath.c_str()), const_cast<char*>("30"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
    const auto identity = inspector.identity(child);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(identity->isPlatformBinary());
    EXPECT_EQ(identity->code(), CodeIdentity(SignerType::platform, true));
    EXPECT_EQ(identity->parentProcessID(), static_cast<std::int32_t>(::getpid()));
    EXPECT_EQ(identity->executablePath(), FilePath(sleepPath));
}

}  // namespace
}  // namespace harrowmet
