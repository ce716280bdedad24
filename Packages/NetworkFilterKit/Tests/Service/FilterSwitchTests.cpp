/*
 * Checks how the filter switch stores its configuration, turns filtering on and off, and picks its
 * state up again after a restart. A fake records each toggle in place of real filtering, and a
 * second `FilterSwitch` over the same folder plays the restarted service. Saving writes the file
 * first and toggles afterwards, so the tests fail each step in turn and check the reply, the
 * recorded calls, the file and the value still served. The last test reaches the switch through
 * the calls exported by `ProviderIPC`, driven by a manual loop.
 */
#include "NetworkFilterKit/Service/FilterSwitch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "NetworkFilterKit/Service/ProviderIPC.h"
#include "NetworkFilterTestSupport.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Platform/SystemExtensions/FilterSwitch.h"

namespace harrowmet {
namespace filter_switch_tests {

using testing::TemporaryFolder;

/// Records every toggle; fails the next ones while `failWith` is set.
class FakeFiltering final : public FlowFiltering {
public:
    // The call is recorded before the failure check, so failed attempts show up in `calls` while
    // `filtering` keeps its old value. A set `failWith` fails turning off as well as turning on.
    std::optional<std::string> setFiltering(bool on) override {
        calls.push_back(on);
        if (failWith) return failWith;
        filtering = on;
        return std::nullopt;
    }
    std::vector<bool> calls;
    bool filtering = false;
    std::optional<std::string> failWith;
};

const std::string onPayload =
    R"({"isEnabled":true,"localizedDescription":"Harrowmet","providerConfiguration":{"filterSockets":true,)"
    R"("filterPackets":false,"filterDataProviderBundleIdentifier":"com.qemtor.harrowmet.network"}})";
const std::string offPayload = R"({"isEnabled":false,"localizedDescription":"Harrowmet"})";
const std::string defaultReply = R"({"isEnabled":false,"localizedDescription":""})";

// Gives an empty string when the file cannot be opened, so a missing file and an empty one look
// alike here.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lets tests compare JSON by value, so spacing in a reply or stored file does not matter.
Json parsed(const std::string& text) { return Json::parse(text); }

class FilterSwitchTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return state.path() / FilterSwitch::fileName; }
    // Keeps only entries at error level; lines logged at other levels do not affect the tests that
    // expect none or exactly one.
    std::vector<LogEntry> errors() const {
        std::vector<LogEntry> lines;
        for (const auto& entry : log->entries())
            if (entry.level == LogLevel::error) lines.push_back(entry);
        return lines;
    }

    TemporaryFolder state;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedLog{log};
    std::shared_ptr<FakeFiltering> filtering = std::make_shared<FakeFiltering>();
    // Must stay below `state` and `filtering`, which its initialiser uses. It does nothing to the
    // fake until a test calls `restore` or `save`.
    FilterSwitch filterSwitch{state.path(), filtering};
};

TEST_F(FilterSwitchTest, NothingStoredIsOffAndRemovesLeftoverRules) {
    filterSwitch.restore();
    // Filtering is switched off explicitly even with nothing stored, since rules from an earlier
    // run could still be in place.
    EXPECT_EQ(filtering->calls, std::vector<bool>{false});
    EXPECT_FALSE(filterSwitch.isOn());
    EXPECT_EQ(parsed(filterSwitch.load()), parsed(defaultReply));
    EXPECT_TRUE(errors().empty());
}

TEST_F(FilterSwitchTest, SavingStoresTheConfigurationAndTurnsFilteringOnAndOffAndARestartReadsIt) {
    filterSwitch.restore();
    EXPECT_EQ(filterSwitch.save(onPayload), "{}");
    EXPECT_TRUE(filtering->filtering);
    EXPECT_TRUE(filterSwitch.isOn());
    EXPECT_EQ(parsed(contents(file())), parsed(onPayload));
    EXPECT_EQ(parsed(filterSwitch.load()), parsed(onPayload));
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly read and
    // write for the owner and nothing else.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    {
        auto again = std::make_shared<FakeFiltering>();
        FilterSwitch restarted(state.path(), again);
        restarted.restore();
        // The new fake starts with no calls, so the single `true` can only come from restoring the
        // stored file.
        EXPECT_EQ(again->calls, std::vector<bool>{true});
        EXPECT_EQ(parsed(restarted.load()), parsed(onPayload));
    }

    EXPECT_EQ(filterSwitch.save(offPayload), "{}");
    // In order: off from `restore`, on from the first save, off from the second.
    EXPECT_EQ(filtering->calls, (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(filterSwitch.isOn());
    EXPECT_EQ(parsed(filterSwitch.load()), parsed(offPayload));  // no configuration: left out

    auto again = std::make_shared<FakeFiltering>();
    FilterSwitch restarted(state.path(), again);
    restarted.restore();
    EXPECT_EQ(again->calls, std::vector<bool>{false});
    // Only the file itself is left: no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.path()), std::filesystem::directory_iterator()), 1);
    EXPECT_TRUE(errors().empty());
}

TEST_F(FilterSwitchTest, AnUnreadableStoredSwitchIsOffAndLogged) {
    // Each row breaks the file differently: no JSON, no content, a missing `isEnabled`, a wrong
    // type, an array instead of an object, a wrong type inside the nested configuration, and a
    // byte that is not valid UTF-8. One bad field discards the whole value, even where `isEnabled`
    // itself reads true.
    const std::string rows[] = {"garbage", "", "{}", R"({"isEnabled":"yes"})", "[true]",
                                R"({"isEnabled":true,"providerConfiguration":{"filterSockets":1}})",
                                std::string("{\"isEnabled\":true,\"localizedDescription\":\"\xff\"}")};
    for (const auto& row : rows) {
        SCOPED_TRACE(row);
        // The stream is a temporary, so it is closed and its data written out at the end of this
        // statement, before `restore` reads the file.
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << row;
        // Drops the previous row's error, so the count of one below belongs to this row alone.
        log->clear();
        auto fake = std::make_shared<FakeFiltering>();
        FilterSwitch restored(state.path(), fake);
        restored.restore();
        EXPECT_EQ(fake->calls, std::vector<bool>{false});
        EXPECT_EQ(parsed(restored.load()), parsed(defaultReply));
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_EQ(errors()[0].category, LogCategory::network);
        EXPECT_NE(errors()[0].message.find("Unreadable filter switch"), std::string::npos);
    }

    // A file that cannot be opened as one (a folder in its place).
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    log->clear();
    // The fixture's own switch has not been used before this point, which is why its fake shows a
    // single call.
    filterSwitch.restore();
    EXPECT_EQ(filtering->calls, std::vector<bool>{false});
    EXPECT_EQ(errors().size(), 1u);
}

TEST_F(FilterSwitchTest, ASaveThatCannotBeWrittenAnswersAnErrorAndChangesNothing) {
    filterSwitch.restore();
    ASSERT_EQ(filterSwitch.save(onPayload), "{}");
    // The state folder replaced by a plain file: nothing can be created in it, even by root.
    std::filesystem::remove_all(state.path());
    std::ofstream(state.path()) << "x";

    EXPECT_EQ(parsed(filterSwitch.save(offPayload)), parsed(R"({"error":{"code":6}})"));
    // No third call: the write failed before filtering was touched, so the running state and the
    // served value both stay those of the earlier successful save.
    EXPECT_EQ(filtering->calls, (std::vector<bool>{false, true}));
    EXPECT_TRUE(filterSwitch.isOn());
    EXPECT_EQ(parsed(filterSwitch.load()), parsed(onPayload));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].message.find("Cannot store the filter switch"), std::string::npos);
    std::filesystem::remove(state.path());
}

TEST_F(FilterSwitchTest, RulesThatCannotBeInstalledLeaveTheSwitchAsItWas) {
    filterSwitch.restore();
    // Stays set for the rest of the test, so the attempt to go back to off fails too, and the save
    // still answers with its error.
    filtering->failWith = "nft: not found";
    EXPECT_EQ(parsed(filterSwitch.save(onPayload)), parsed(R"({"error":{"code":6}})"));
    EXPECT_EQ(filtering->calls, (std::vector<bool>{false, true, false}));  // tried, then back off
    EXPECT_FALSE(filterSwitch.isOn());
    // The new value had already been written when the toggle failed, so it has to be replaced;
    // otherwise the restart below would turn filtering on. No file existed before this save, and
    // afterwards one holds the default value.
    EXPECT_EQ(parsed(contents(file())), parsed(defaultReply));  // the previous value stored again
    auto again = std::make_shared<FakeFiltering>();
    FilterSwitch restarted(state.path(), again);
    restarted.restore();
    EXPECT_EQ(again->calls, std::vector<bool>{false});
}

TEST_F(FilterSwitchTest, AnInvalidConfigurationIsRefusedWithoutTouchingAnything) {
    filterSwitch.restore();
    for (const std::string row : {"", "not json", "{}", "[]", R"({"isEnabled":1})",
                                  R"({"isEnabled":true,"localizedDescription":7})",
                                  R"({"isEnabled":true,"providerConfiguration":"x"})"}) {
        SCOPED_TRACE(row);
        // Code 1 marks a payload that was refused as invalid, as against code 6 for one that was
        // valid but could not be stored or applied.
        EXPECT_EQ(parsed(filterSwitch.save(row)), parsed(R"({"error":{"code":1}})"));
    }
    // The one call is from `restore`; none of the refused payloads reached the fake.
    EXPECT_EQ(filtering->calls, std::vector<bool>{false});
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// The outer optional tells whether the call finished, the inner one whether it had a reply.
// Handler and payload are taken by value so that the coroutine owns them while suspended; `into`
// must outlive it.
Task<void> callInto(XPCInterface::CallHandler handler, std::string payload, std::optional<std::optional<std::string>>* into) {
    *into = co_await handler(std::move(payload));
}

TEST_F(FilterSwitchTest, TheServiceAnswersBothCallsOnlyWithASwitch) {
    VirtualClock clock;
    ManualExecutor loop;
    auto holder = std::make_shared<SnapshotHolder>(loop);
    // Shares the fixture's fake, so the effect of a save made through the service can be read from
    // `filtering`.
    auto served = std::make_shared<FilterSwitch>(state.path(), filtering);
    ProviderIPC::Environment environment{clock, loop, loop, loop, state.path(), "", nullptr, std::nullopt};
    environment.filterSwitch = served;
    auto ipc = ProviderIPC::make(holder, environment);

    const XPCInterface exported = ipc->exportedInterface();
    // Runs one exported call to its end on the manual loop. An unfinished call and one without a
    // reply both come back empty, which the callers turn into the text `null` so that parsing
    // gives a plain mismatch.
    auto call = [&](const char* method, std::string payload) {
        const auto* handler = exported.callHandler(method);
        EXPECT_NE(handler, nullptr);
        std::optional<std::optional<std::string>> reply;
        if (handler) spawn(loop, callInto(*handler, std::move(payload), &reply));
        loop.runUntilIdle();
        return reply.value_or(std::nullopt);
    };
    EXPECT_EQ(parsed(call(FilterSwitchMethod::load, "").value_or("null")), parsed(defaultReply));
    EXPECT_EQ(call(FilterSwitchMethod::save, onPayload), "{}");
    EXPECT_TRUE(filtering->filtering);
    EXPECT_EQ(parsed(call(FilterSwitchMethod::load, "").value_or("null")), parsed(onPayload));

    auto without = ProviderIPC::make(holder, ProviderIPC::Environment{clock, loop, loop, loop, state.path(), "", nullptr,
                                                                      std::nullopt});
    const XPCInterface plain = without->exportedInterface();
    // Without a switch in the environment the two methods are absent altogether, rather than
    // present and answering an error.
    EXPECT_EQ(plain.callHandler(FilterSwitchMethod::load), nullptr);
    EXPECT_EQ(plain.callHandler(FilterSwitchMethod::save), nullptr);
    // Moves virtual time on while the clock and loop still exist, so that timed work started by
    // the two services can come due before they are destroyed.
    clock.advance(std::chrono::seconds(601), loop);
}

}  // namespace filter_switch_tests
}  // namespace harrowmet
