// The enforcer's start and what it tells its source: it subscribes before it reads the running processes,
// decides what arrived meanwhile by the snapshot it holds, and passes its policy's fallback on.

#include "EnforcerTestSupport.h"

namespace harrowmet::testing {
namespace {

/// Records the order of the enforcer's calls and the fallbacks it was told; events arrive while the
/// running processes are read, as they do while a slow table is built.
class StartRecordingSource final : public EndpointEventSource {
public:
    void messages(MessageHandler onMessage, FinishHandler onFinished) override {
        calls.push_back("messages");
        onMessage_ = std::move(onMessage);
        onFinished_ = std::move(onFinished);
    }
    void respond(std::uint64_t id, const EndpointVerdict& verdict) override { answers.emplace_back(id, verdict); }
    std::vector<ProcessIdentity> runningProcesses() override {
        calls.push_back("runningProcesses");
        if (onMessage_ && arriving) onMessage_(std::move(*arriving));
        arriving.reset();
        return {editor};
    }
    std::optional<ProcessIdentity> identityOfRunningProcess(std::int32_t) override { return std::nullopt; }
    bool mute(const std::vector<FilePath>&) override { return true; }
    void setFallback(bool allowsLaunches, bool allowsFileAccess) override {
        fallbacks.emplace_back(allowsLaunches, allowsFileAccess);
    }

    std::vector<std::string> calls;
    std::optional<EndpointMessage> arriving;
    std::vector<std::pair<std::uint64_t, EndpointVerdict>> answers;
    std::vector<std::pair<bool, bool>> fallbacks;

private:
    MessageHandler onMessage_;
    FinishHandler onFinished_;
};

TEST(EnforcerStart, SubscribesBeforeReadingProcessesAndDecidesWhatArrivedMeanwhileByItsSnapshot) {
    ManualExecutor executor;
    VirtualClock clock;
    StartRecordingSource source;
    auto enforcer = std::make_unique<EndpointEnforcer>(source, executor, clock, nullptr, nullptr, nullptr);
    enforcer->update(makeEnvelope(3));
    // The editor's rules deny everything under /blocked.
    source.arriving = EndpointMessage{
        EndpointMessage::Auth{7, openOf(editor, "/blocked/file", FileOperationSet::read), clock.now() + 30s}};
    TaskHandle loop = spawn(executor, enforcer->run());
    executor.runUntilIdle();
    EXPECT_EQ(source.calls, (std::vector<std::string>{"messages", "runningProcesses"}));
    ASSERT_EQ(source.answers.size(), 1u);
    EXPECT_EQ(source.answers[0].first, 7u);
    EXPECT_EQ(source.answers[0].second, EndpointVerdict::deny());
    enforcer.reset();
    executor.runUntilIdle();
}

TEST(EnforcerStart, TellsTheSourceItsFallbackWhenItChanges) {
    struct Case {
        SettingsShape shape;
        std::pair<bool, bool> told;  // launches, file access
    };
    const auto shape = [](NetworkVerdict fallback, bool enforcing) {
        SettingsShape result;
        result.fallback = fallback;
        result.enforcing = enforcing;
        return result;
    };
    const std::vector<Case> cases = {
        {shape(NetworkVerdict::block, true), {false, false}},
        {shape(NetworkVerdict::ask, true), {true, false}},
        {shape(NetworkVerdict::allow, true), {true, true}},
        {shape(NetworkVerdict::block, false), {true, true}},
    };
    for (const Case& c : cases) {
        ManualExecutor executor;
        VirtualClock clock;
        StartRecordingSource source;
        EndpointEnforcer enforcer(source, executor, clock, nullptr, nullptr, nullptr);
        enforcer.update(makeEnvelope(1, c.shape));
        enforcer.update(makeEnvelope(2, c.shape));  // the same fallback: not told again
        EXPECT_EQ(source.fallbacks, (std::vector<std::pair<bool, bool>>{c.told}));
    }
}

}  // namespace
}  // namespace harrowmet::testing
