#pragma once

namespace harrowmet {

/// The window that holds the ask prompt, as the presenter drives it. The desktop one is a parentless
/// tool window above the others that never takes focus (QtAskPanelHost); tests use the fake below.
class AskPanelHost {
public:
    virtual ~AskPanelHost() = default;
    /// Brings the panel into view without activating the application: centred the first time, then
    /// where the person left it. Showing a shown panel only keeps it in front.
    virtual void show() = 0;
    /// Hides the panel; it stays for the next ask.
    virtual void hide() = 0;
    virtual bool isShown() const = 0;
};

class FakeAskPanelHost final : public AskPanelHost {
public:
    void show() override {
        ++shows;
        shown = true;
    }
    void hide() override {
        ++hides;
        shown = false;
    }
    bool isShown() const override { return shown; }

    int shows = 0;
    int hides = 0;
    bool shown = false;
};

}  // namespace harrowmet
