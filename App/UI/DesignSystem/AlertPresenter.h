#pragma once

#include <functional>
#include <vector>

#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

/// One alert: a title, a message and its buttons, the first being the default one. A button with
/// `isCancel` answers the Escape key; `isDestructive` is drawn as such.
struct AlertRequest {
    struct Button {
        LocalizedText title;
        bool isCancel = false;
        bool isDestructive = false;
        friend bool operator==(const Button&, const Button&) = default;
    };
    LocalizedText title;
    LocalizedText message;
    std::vector<Button> buttons;
    friend bool operator==(const AlertRequest&, const AlertRequest&) = default;
};

/// Shows alerts without waiting for them: `present` returns at once and `onEnd` later receives the
/// index of the button chosen (or the cancel button's index when the alert was dismissed).
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual void present(AlertRequest request, std::function<void(std::size_t button)> onEnd) = 0;
};

/// Records alerts and lets a test answer them.
class FakeAlertPresenter final : public AlertPresenter {
public:
    struct Shown {
        AlertRequest request;
        std::function<void(std::size_t)> onEnd;
    };
    void present(AlertRequest request, std::function<void(std::size_t)> onEnd) override {
        shown.push_back({std::move(request), std::move(onEnd)});
    }
    /// Answers the oldest unanswered alert.
    void answer(std::size_t button) {
        Shown first = std::move(shown.front());
        shown.erase(shown.begin());
        if (first.onEnd) first.onEnd(button);
    }
    std::vector<Shown> shown;
};

}  // namespace harrowmet
