#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Application/Support/UserFacingError.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/Time/Date.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// Switches protection off for a while or until further notice: the content filter and the endpoint
/// enforcement switch, through the four control functions the composition root gives. The end of the
/// pause is stored under "protection.pausedUntil", so that a timed pause outlives a restart.
///
/// A pause ends by its length on the continuous clock or by its stored date, whichever comes first: a
/// wall clock set back cannot stretch it. A pause whose date cannot be stored does not start
/// (`lastError` says so), so protection is never off without a stored pause to end it.
///
/// Belongs to the main executor; its timer resumes there.
class ProtectionPauser {
public:
    struct Control {
        std::function<Task<void>()> disableFilter;
        std::function<Task<void>()> enableFilter;
        std::function<Task<void>()> disableEndpoint;
        std::function<Task<void>()> enableEndpoint;
    };

    /// What an indefinite pause stores: 4001-01-01T00:00:00Z.
    static constexpr Date distantFuture = Date::fromSecondsSince1970(64092211200.0);

    ProtectionPauser(Control control, std::shared_ptr<SettingsRepository> settings, Executor& mainExecutor, Clock& clock);
    ProtectionPauser(const ProtectionPauser&) = delete;
    ProtectionPauser& operator=(const ProtectionPauser&) = delete;
    ~ProtectionPauser();

    const std::optional<Date>& pausedUntil() const { return pausedUntil_.value(); }
    Subscription observePausedUntil(std::function<void(const std::optional<Date>&)> observer) {
        return pausedUntil_.observe(std::move(observer));
    }
    bool isPaused() const { return pausedUntil().has_value(); }
    /// None for no pause and for an indefinite one.
    std::optional<Date> automaticResumeDate() const;

    const std::optional<UserFacingError>& lastError() const { return lastError_.value(); }
    void clearLastError() { lastError_.set(std::nullopt); }
    Subscription observeLastError(std::function<void(const std::optional<UserFacingError>&)> observer) {
        return lastError_.observe(std::move(observer));
    }

    /// Restores a stored pause and its timer; resumes an overdue one.
    Task<void> load();
    /// None pauses until resumed; a duration counts whole seconds.
    Task<void> pause(std::optional<Duration> for_);
    Task<void> resume();
    Task<void> autoResumeIfDue();
    /// Ends the pause without turning anything on (before uninstalling).
    Task<void> cancelWithoutResuming();

private:
    bool isDue() const;
    Task<void> clearPauseState();
    void scheduleAutoResume();
    Task<void> resumeTimer(Instant deadline);
    Task<void> call(const std::function<Task<void>()>& function, const char* what);
    /// Time left by the stored date and by the continuous clock, whichever is less; never negative.
    Duration remaining() const;

    Observable<std::optional<Date>> pausedUntil_;
    Observable<std::optional<UserFacingError>> lastError_;
    Control control_;
    std::shared_ptr<SettingsRepository> settings_;
    Executor& mainExecutor_;
    Clock& clock_;
    const Log& log_;
    /// The end of a timed pause on the continuous clock.
    std::optional<Instant> continuousEnd_;
    TaskHandle resumeTask_;

    TaskScope scope_;  // last: its timer goes before what it uses
};

}  // namespace harrowmet
