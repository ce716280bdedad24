/*
 * Holds the state of a protection pause and drives the filter and endpoint controls from it. A
 * pause is set in memory, then stored, and the controls are switched off once storing succeeds; a
 * timer then sleeps until the end and switches them on again. Ending a pause clears the timer, the
 * memory state and the stored value before the controls are called. Loading rebuilds the same
 * state from the stored date, so the timer carries on after a restart.
 */
#include "Application/Services/Protection/ProtectionPauser.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "Platform/Concurrency/Sleep.h"
#include "Storage/Models/SettingsKey.h"

namespace harrowmet {

ProtectionPauser::ProtectionPauser(Control control, std::shared_ptr<SettingsRepository> settings, Executor& mainExecutor,
                                   Clock& clock)
    : control_(std::move(control)),
      settings_(std::move(settings)),
      mainExecutor_(mainExecutor),
      clock_(clock),
      log_(Log::network()) {}

ProtectionPauser::~ProtectionPauser() = default;

std::optional<Date> ProtectionPauser::automaticResumeDate() const {
    if (!pausedUntil() || *pausedUntil() == distantFuture) return std::nullopt;
    return pausedUntil();
}

Task<void> ProtectionPauser::load() {
    std::optional<Date> stored;
    try {
        stored = co_await settings_->value(SettingsKeys::protectionPausedUntil());
    } catch (...) {
        // A failed read counts as no stored pause, and load then changes nothing.
        stored.reset();
    }
    if (!stored) co_return;
    pausedUntil_.set(stored);
    continuousEnd_.reset();
    if (*stored != distantFuture) {
        // The continuous end is not stored, so it is rebuilt from the time left by date. A past
        // date gives zero, which makes the pause due at once.
        const double left = stored->timeIntervalSince(clock_.currentDate());
        continuousEnd_ = addSaturating(clock_.now(), std::isfinite(left) && left > 0 ? durationFromSeconds(left) : Duration::zero());
    }
    // An overdue pause is cleared here, so the scheduling below finds none and starts no timer.
    co_await autoResumeIfDue();
    scheduleAutoResume();
}

Task<void> ProtectionPauser::pause(std::optional<Duration> for_) {
    const std::optional<Date> previous = pausedUntil();
    const std::optional<Instant> previousContinuousEnd = continuousEnd_;

    Date end = distantFuture;
    continuousEnd_.reset();
    if (for_) {
        // The cast truncates: 90.7 seconds become 90, and a negative length becomes 0. Both ends
        // are built from this same value, so they agree.
        const auto whole = std::max(std::chrono::duration_cast<std::chrono::seconds>(*for_), std::chrono::seconds(0));
        end = clock_.currentDate().addingTimeInterval(static_cast<double>(whole.count()));
        continuousEnd_ = addSaturating(clock_.now(), whole);
    }
    pausedUntil_.set(end);

    std::exception_ptr failure;
    try {
        co_await settings_->set(end, SettingsKeys::protectionPausedUntil());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Without a stored end a restart would forget the pause and leave protection off for good.
        if (pausedUntil() == std::optional<Date>(end)) {
            pausedUntil_.set(previous);
            continuousEnd_ = previousContinuousEnd;
        }
        lastError_.set(UserFacingError::from(failure, "Pausing protection failed", log_));
        co_return;
    }

    co_await call(control_.disableFilter, "disabling the content filter");
    co_await call(control_.disableEndpoint, "disabling endpoint enforcement");
    log_.notice(for_ ? "Protection paused temporarily" : "Protection paused until resumed");
    scheduleAutoResume();
}

Task<void> ProtectionPauser::resume() {
    // The pause is cleared before the controls run, so its timer is cancelled first. A control
    // that fails is logged and does not bring the pause back.
    co_await clearPauseState();
    co_await call(control_.enableFilter, "enabling the content filter");
    co_await call(control_.enableEndpoint, "enabling endpoint enforcement");
    log_.notice("Protection resumed");
}

bool ProtectionPauser::isDue() const {
    if (!pausedUntil() || *pausedUntil() == distantFuture) return false;
    if (clock_.currentDate() >= *pausedUntil()) return true;
    // Covers a wall clock set back: ten minutes into a ten-minute pause, after a one-hour step
    // back, the date is still an hour away but this end is reached.
    return continuousEnd_ && clock_.now() >= *continuousEnd_;
}

Task<void> ProtectionPauser::autoResumeIfDue() {
    // The timer also arrives here when the pause was cleared or became indefinite; neither is due,
    // so nothing is switched on.
    if (!isDue()) co_return;
    co_await clearPauseState();
    co_await call(control_.enableFilter, "enabling the content filter");
    co_await call(control_.enableEndpoint, "enabling endpoint enforcement");
    log_.notice("Protection resumed automatically");
}

Task<void> ProtectionPauser::cancelWithoutResuming() { co_await clearPauseState(); }

Task<void> ProtectionPauser::clearPauseState() {
    if (resumeTask_) resumeTask_.cancel();
    resumeTask_ = TaskHandle();
    pausedUntil_.set(std::nullopt);
    continuousEnd_.reset();
    std::exception_ptr failure;
    try {
        co_await settings_->set(std::nullopt, SettingsKeys::protectionPausedUntil());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The stored end stays; a restart then finds it and ends the pause again, which is harmless.
        lastError_.set(UserFacingError::from(failure, "Clearing the protection pause failed", log_));
    }
}

Duration ProtectionPauser::remaining() const {
    if (!pausedUntil()) return Duration::zero();
    const double byDate = pausedUntil()->timeIntervalSince(clock_.currentDate());
    Duration left = std::isfinite(byDate) && byDate > 0 ? durationFromSeconds(byDate) : Duration::zero();
    // Four minutes into a ten-minute pause with the wall clock set back an hour, the date says 66
    // minutes and the continuous end says 6, so 6 is returned.
    if (continuousEnd_) left = std::min(left, std::max(Duration::zero(), *continuousEnd_ - clock_.now()));
    return left;
}

void ProtectionPauser::scheduleAutoResume() {
    // Replaces the earlier timer, so a new pause is not ended by the old one's deadline. An
    // indefinite pause cancels it and starts none.
    if (resumeTask_) resumeTask_.cancel();
    if (!pausedUntil() || *pausedUntil() == distantFuture) return;
    resumeTask_ = scope_.spawn(mainExecutor_, resumeTimer(addSaturating(clock_.now(), remaining())));
}

Task<void> ProtectionPauser::resumeTimer(Instant deadline) {
    for (;;) {
        const SleepResult slept = co_await sleepFor(clock_, deadline - clock_.now());
        if (slept == SleepResult::cancelled) co_return;
        // Catches a cancellation that came as the sleep was finishing normally, so a replaced
        // timer does not go on to act.
        if (co_await taskIsCancelled()) co_return;
        if (isDue() || !pausedUntil() || *pausedUntil() == distantFuture) break;
        // Woken before the end (the wall clock moved back meanwhile): sleep for what remains.
        deadline = addSaturating(clock_.now(), remaining());
    }
    co_await autoResumeIfDue();
}

// Failures are logged and not rethrown, so a filter call that throws does not keep the endpoint
// call after it from running. An unset control is skipped.
Task<void> ProtectionPauser::call(const std::function<Task<void>()>& function, const char* what) {
    if (!function) co_return;
    std::exception_ptr failure;
    try {
        co_await function();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) log_.error(std::string("Protection pause: ") + what + " failed", failure);
}

}  // namespace harrowmet
