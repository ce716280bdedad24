#include <gtest/gtest.h>

#include <memory>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {
namespace {

/// Keeps the store's log lines of the whole run out of the system journal; a test that looks at
/// them captures them for its own scope (CapturedLog).
class NoLogSink final : public LogSink {
public:
    bool isEnabled(LogLevel, LogCategory) const override { return false; }
    void write(LogLevel, LogCategory, std::string_view) override {}
};

class QuietLogEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        previous_ = Log::sink();
        Log::setSink(std::make_shared<NoLogSink>());
    }
    void TearDown() override { Log::setSink(previous_); }

private:
    std::shared_ptr<LogSink> previous_;
};

[[maybe_unused]] ::testing::Environment* const quietLog = ::testing::AddGlobalTestEnvironment(new QuietLogEnvironment);

}  // namespace
}  // namespace harrowmet
