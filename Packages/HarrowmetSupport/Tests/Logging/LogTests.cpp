/*
 * Pins down the log categories and the shared loggers bound to them. Category names are checked in
 * both directions, from value to text and back, and each shared accessor is checked against the
 * category it should carry. The last test follows a message from a logger to the installed sink
 * and expects the level, category and text to arrive unchanged.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {
namespace {

TEST(LogCategory, RawValues) {
    const std::pair<LogCategory, const char*> expected[] = {
        {LogCategory::app, "app"},         {LogCategory::ui, "ui"},
        {LogCategory::policy, "policy"},   {LogCategory::storage, "storage"},
        {LogCategory::network, "network"}, {LogCategory::endpointSecurity, "endpointSecurity"},
        {LogCategory::activity, "activity"}, {LogCategory::ai, "ai"},
        {LogCategory::ipc, "ipc"},
    };
    // A fatal check, because the loop indexes both lists by the same position. The order counts as
    // well, so a new category needs its row here at the matching place.
    ASSERT_EQ(allLogCategories.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(allLogCategories[i], expected[i].first);
        EXPECT_EQ(rawValue(expected[i].first), expected[i].second);
        EXPECT_EQ(logCategory(expected[i].second), expected[i].first);
    }
    // Lookup is an exact match: a different case, a trailing space or an empty name yields nullopt
    // rather than a near match.
    for (const char* bad : {"EndpointSecurity", "", "endpointsecurity", "app ", "IPC"}) {
        EXPECT_EQ(logCategory(bad), std::nullopt) << bad;
    }
}

TEST(Log, SharedLoggers) {
    // Loggers compare by value, so a freshly made one equals the shared one of its category; the
    // next check is about identity, the accessor returning the same object each time.
    EXPECT_EQ(Log(LogCategory::network), Log::network());
    EXPECT_EQ(&Log::network(), &Log::network());
    EXPECT_EQ(Log::network().category(), LogCategory::network);
    const std::pair<const Log*, LogCategory> shared[] = {
        {&Log::app(), LogCategory::app},           {&Log::ui(), LogCategory::ui},
        {&Log::policy(), LogCategory::policy},     {&Log::storage(), LogCategory::storage},
        {&Log::network(), LogCategory::network},   {&Log::endpointSecurity(), LogCategory::endpointSecurity},
        {&Log::activity(), LogCategory::activity}, {&Log::ai(), LogCategory::ai},
        {&Log::ipc(), LogCategory::ipc},
    };
    for (const auto& [log, category] : shared) EXPECT_EQ(log->category(), category);
}

TEST(Log, WritesThroughTheSinkWithCategory) {
    auto sink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scope(sink);
    Log(LogCategory::network).notice("flow seen");
    Log::ipc().warning("peer left");
    EXPECT_EQ(sink->entries(), (std::vector<LogEntry>{{LogLevel::notice, LogCategory::network, "flow seen"},
                                                       {LogLevel::warning, LogCategory::ipc, "peer left"}}));
}

}  // namespace
}  // namespace harrowmet
