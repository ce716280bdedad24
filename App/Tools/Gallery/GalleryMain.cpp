// harrowmet-gallery <folder>: draws every screen of the window from fixtures, offscreen, without the
// services or a display, and saves one PNG per screen and state in English and in Chinese
// (<folder>/en/..., <folder>/zh_CN/...). For people to look at; nothing compares the pictures.

#include <QApplication>
#include <QDir>
#include <QLocale>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "GallerySupport.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet::gallery {
namespace {

// Counts pictures actually written, over both languages; a failed write doesn't add to it.
int saved = 0;

// The map is created on first use, because other source files register from their static
// initialisers, which may run before this file's own. Being ordered, it also gives the drawing
// order.
std::map<std::string, Page>& pages() {
    static std::map<std::string, Page> all;
    return all;
}

}  // namespace

std::map<FeatureDestination, WindowPage>& windowPages() {
    static std::map<FeatureDestination, WindowPage> all;
    return all;
}

bool addWindowPage(FeatureDestination destination, WindowPage make) {
    // A second registration for a destination replaces the first. In add() it is the other way
    // round: emplace keeps the first entry under a name, and still returns true.
    windowPages()[destination] = std::move(make);
    return true;
}

QWidget* windowPage(FeatureDestination destination) {
    const auto found = windowPages().find(destination);
    // Calls the maker on each request, so callers get a new widget each time and have to delete
    // it.
    return found == windowPages().end() ? nullptr : found->second();
}

bool add(const char* name, Page draw) {
    pages().emplace(name, std::move(draw));
    return true;
}

bool save(QWidget& widget, const QString& folder, const QString& name) {
    widget.show();
    // Handling one event can post others, such as a layout request after showing, so a few rounds
    // run before the widget is grabbed.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "harrowmet-gallery: cannot write %s\n", qPrintable(path));
        return false;
    }
    ++saved;
    // Hidden, not closed or deleted: callers change the same widget and save it again.
    widget.hide();
    return true;
}

}  // namespace harrowmet::gallery

namespace {

constexpr const char* usage =
    "usage: harrowmet-gallery <folder>\n"
    "Draws every screen of the window from fixtures and saves one PNG per screen and state in\n"
    "<folder>/en and <folder>/zh_CN. Needs no display and no services.\n"
    "  -h, --help  show this text\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace harrowmet;
    // Read before Qt sees the arguments: an option must never become the name of the output folder.
    std::vector<std::string> folders;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // After "--" everything counts as a folder, so "-- -out" draws into "-out". A single "-"
        // is a folder too, as it is too short for an option.
        if (!optionsEnd && argument == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && (argument == "-h" || argument == "--help")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (!optionsEnd && argument.size() > 1 && argument[0] == '-') {
            std::fprintf(stderr, "harrowmet-gallery: unknown option %s\n%s", argument.c_str(), usage);
            return 2;
        } else {
            folders.push_back(argument);
        }
    }
    if (folders.size() != 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(folders.front().c_str());
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt is told of the program name alone, so it can't interpret the folder as an option.
    // QApplication keeps a reference to this variable, which must therefore outlive it.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    bool ok = true;
    for (const auto& [language, locale] : {std::pair{QStringLiteral("en"), QLocale(QLocale::English, QLocale::UnitedStates)},
                                          std::pair{QStringLiteral("zh_CN"), QLocale(QLocale::Chinese, QLocale::China)}}) {
        const QString folder = QDir(output).filePath(language);
        if (!QDir().mkpath(folder)) {
            std::fprintf(stderr, "harrowmet-gallery: cannot make %s\n", qPrintable(folder));
            return 1;
        }
        // The language must be in place before a page is drawn, since the pages build their
        // widgets inside draw().
        QLocale::setDefault(locale);
        QtLocalizer::install(locale);
        for (const auto& [name, draw] : gallery::pages()) {
            // A failed page doesn't stop the rest; it just turns the exit status into 1.
            if (!draw(folder)) {
                std::fprintf(stderr, "harrowmet-gallery: %s failed in %s\n", name.c_str(), qPrintable(language));
                ok = false;
            }
        }
    }
    std::printf("harrowmet-gallery: %d pictures in %s\n", gallery::saved, qPrintable(output));
    return ok ? 0 : 1;
}
