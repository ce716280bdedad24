#include "Platform/Concurrency/Sleep.h"

namespace harrowmet::detail {

namespace {

/// The timer's job: resumes the sleeper inside the job (the timer posts to the task's executor).
struct SleepEnd {
    WakeUp wakeUp;
    void operator()() { wakeUp.wakeHere(); }
};

}  // namespace

void SleepAwaiter::suspend() {
    WaitState& state = *wait_.state();
    // The job cannot run before this await_suspend returns: it runs on this task's executor.
    state.cancelOnInterrupt(clock_.scheduleAfter(duration_, state.context()->executor(), SleepEnd{wait_.wakeUp()}));
    wait_.enter();
}

SleepResult SleepAwaiter::await_resume() {
    if (!wait_) return SleepResult::cancelled;  // the task was cancelled before the sleep
    return wait_.leave() == WaitEnd::woken ? SleepResult::elapsed : SleepResult::cancelled;
}

}  // namespace harrowmet::detail
