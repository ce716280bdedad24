#include "Platform/Concurrency/WakeUp.h"

namespace harrowmet::detail {

void WaitState::interrupt(Interruption how) {
    if (interruptible_ == Interruptible::never) return;
    if (how == Interruption::cancel && interruptible_ != Interruptible::byCancel) return;
    if (!claim(WaitEnd::interrupted)) return;
    // Dropping the timer's job drops its wake-up, which finds the wait claimed and does nothing.
    timer_.cancel();
    // An abandoned task finds itself abandoned at this resumption and is destroyed instead.
    context_->post(frame_);
}

void WaitState::dropped() {
    if (!claim(WaitEnd::dropped)) return;
    if (whenDropped_ == WhenDropped::destroyTask) {
        context_->postDestruction();
    } else {
        context_->post(frame_);
    }
}

}  // namespace harrowmet::detail
