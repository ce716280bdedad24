// harrowmet-gallery <folder>: draws every screen of the window from fixtures, offscreen, without the
// services or a display, and saves one PNG per screen and state in English and in Chinese
// (<folder>/en/..., <folder>/zh_CN/...). For people to look at; nothing compares the pictures.

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLocale>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "GallerySupport.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet::gallery {
namespace {

int saved = 0;

std::map<std::string, Page>& pages() {
    static std::map<std::string, Page> all;
    return all;
}

}  // namespace

bool add(const char* name, Page draw) {
    pages().emplace(name, std::move(draw));
    return true;
}

bool save(QWidget& widget, const QString& folder, const QString& name) {
    widget.show();
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "harrowmet-gallery: cannot write %s\n", qPrintable(path));
        return false;
    }
    ++saved;
    widget.hide();
    return true;
}

}  // namespace harrowmet::gallery

int main(int argc, char** argv) {
    using namespace harrowmet;
    if (argc != 2) {
        std::fprintf(stderr, "usage: harrowmet-gallery <folder>\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 10));
    bool ok = true;
    for (const auto& [language, locale] : {std::pair{QStringLiteral("en"), QLocale(QLocale::English, QLocale::UnitedStates)},
                                          std::pair{QStringLiteral("zh_CN"), QLocale(QLocale::Chinese, QLocale::China)}}) {
        const QString folder = QDir(QString::fromLocal8Bit(argv[1])).filePath(language);
        if (!QDir().mkpath(folder)) {
            std::fprintf(stderr, "harrowmet-gallery: cannot make %s\n", qPrintable(folder));
            return 1;
        }
        QLocale::setDefault(locale);
        QtLocalizer::install(locale);
        for (const auto& [name, draw] : gallery::pages()) {
            if (!draw(folder)) {
                std::fprintf(stderr, "harrowmet-gallery: %s failed in %s\n", name.c_str(), qPrintable(language));
                ok = false;
            }
        }
    }
    std::printf("harrowmet-gallery: %d pictures in %s\n", gallery::saved, argv[1]);
    return ok ? 0 : 1;
}
