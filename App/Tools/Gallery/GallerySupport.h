#pragma once

// The gallery's shared pieces. Each screen family has its own source file in this folder that
// registers one function drawing all of its screens and states:
//
//     namespace { bool draw(const QString& folder) { ... return ok; } }
//     static const bool registered = harrowmet::gallery::add("editors", draw);
//
// The functions run in the order of their names, once per language.

#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>

#include "UI/Navigation/FeatureDestination.h"
#include "UI/PolicyPresentation/ProgramOriginText.h"

namespace harrowmet::gallery {

using Page = std::function<bool(const QString& folder)>;

/// Registers `draw` under `name`; returns true so it can initialise a static.
bool add(const char* name, Page draw);

/// Shows `widget`, lets it lay itself out and saves it as <folder>/<name>.png.
bool save(QWidget& widget, const QString& folder, const QString& name);

/// Where the fixtures' programs come from, known at once: some desktop entries stand for packaged,
/// Flatpak and Snap applications, a program under /usr is installed by the package of its name, and
/// anything else is from no package.
inline ProgramOriginLookup galleryOrigins() {
    ProgramOriginLookup lookup;
    lookup.origin = [](const std::string& path) -> std::optional<ProgramOrigin> {
        using Kind = ProgramOrigin::Kind;
        const std::string name = path.substr(path.find_last_of('/') + 1);
        if (name.ends_with(".desktop")) {
            const std::string id = name.substr(0, name.size() - 8);
            if (id == "org.mozilla.firefox") return ProgramOrigin{Kind::debianPackage, "firefox-esr"};
            if (id == "org.example.Mail") return ProgramOrigin{Kind::debianPackage, "example-mail"};
            if (id == "org.videolan.VLC") return ProgramOrigin{Kind::debianPackage, "vlc"};
            if (id == "org.gnome.TextEditor") return ProgramOrigin{Kind::flatpak, id};
            if (id == "org.example.Chat") return ProgramOrigin{Kind::snap, "example-chat"};
        }
        if (path.starts_with("/usr/")) return ProgramOrigin{Kind::debianPackage, name};
        return ProgramOrigin::of(FilePath(path), std::nullopt);
    };
    return lookup;
}

/// A page of the main window's pictures that can run its fixture's pending work.
class SettlingPage : public QWidget {
public:
    /// Runs what the page's fixture has waiting (answers of the database, the executor's jobs).
    virtual void settle() {}
};

/// A page holding the fixture its screen reads: the screen goes before the fixture.
template <class Fixture>
class FixturePage final : public SettlingPage {
public:
    explicit FixturePage(std::function<void(Fixture&)> settle) : fixture_(std::make_unique<Fixture>()), settle_(std::move(settle)) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    ~FixturePage() override { delete screen_; }
    Fixture& fixture() { return *fixture_; }
    void setScreen(QWidget* screen) {
        screen_ = screen;
        layout()->addWidget(screen);
    }
    void settle() override {
        if (settle_) settle_(*fixture_);
    }

private:
    std::unique_ptr<Fixture> fixture_;
    std::function<void(Fixture&)> settle_;
    QWidget* screen_ = nullptr;
};

/// The page a destination shows in the main window's pictures, made from its family's fixtures;
/// each family registers its own (from a file-level value, like `add`).
using WindowPage = std::function<QWidget*()>;
bool addWindowPage(FeatureDestination destination, WindowPage make);
/// A new page for `destination`; null when no family registered one.
QWidget* windowPage(FeatureDestination destination);

}  // namespace harrowmet::gallery
