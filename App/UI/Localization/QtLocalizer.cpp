#include "UI/Localization/QtLocalizer.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>
#include <vector>

namespace harrowmet {
namespace {

std::vector<std::unique_ptr<QTranslator>>& installed() {
    static std::vector<std::unique_ptr<QTranslator>> translators;
    return translators;
}

QString argumentText(const LocalizedText::Argument& argument) {
    if (const auto* s = std::get_if<std::string>(&argument)) return QString::fromStdString(*s);
    if (const auto* n = std::get_if<std::int64_t>(&argument)) return QString::number(*n);
    const auto& inner = std::get<std::shared_ptr<const LocalizedText>>(argument);
    return inner ? QtLocalizer::text(*inner) : QString();
}

QString fill(const QString& pattern, const std::vector<LocalizedText::Argument>& arguments) {
    if (arguments.empty()) return pattern;
    std::vector<std::string> values;
    values.reserve(arguments.size());
    for (const auto& argument : arguments) values.push_back(argumentText(argument).toStdString());
    return QString::fromStdString(substitutePlaceholders(pattern.toStdString(), values));
}

}  // namespace

bool QtLocalizer::install(const QLocale& locale) {
    auto& translators = installed();
    for (auto& t : translators) QCoreApplication::removeTranslator(t.get());
    translators.clear();

    const auto add = [&translators](const QString& file, const QString& folder) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(file, folder)) return false;
        QCoreApplication::installTranslator(translator.get());
        translators.push_back(std::move(translator));
        return true;
    };
    // Installed later is searched first: English at the bottom.
    add(QStringLiteral("harrowmet_en"), QStringLiteral(":/i18n"));
    bool found = locale.language() == QLocale::English || locale.language() == QLocale::C;
    if (!found) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(locale, QStringLiteral("harrowmet"), QStringLiteral("_"), QStringLiteral(":/i18n"))) {
            QCoreApplication::installTranslator(translator.get());
            translators.push_back(std::move(translator));
            found = true;
        }
        auto qtTexts = std::make_unique<QTranslator>();
        if (qtTexts->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            QCoreApplication::installTranslator(qtTexts.get());
            translators.push_back(std::move(qtTexts));
        }
    }
    return found;
}

QString QtLocalizer::text(const LocalizedText& text) {
    if (text.isVerbatim()) return fill(QString::fromStdString(text.key()), text.arguments());
    if (text.isEmpty()) return {};
    return fill(QtLocalizer::text(std::string_view(text.key())), text.arguments());
}

QString QtLocalizer::text(std::string_view key) {
    const std::string id(key);
    return qtTrId(id.c_str());
}

bool QtLocalizer::hasTranslation(std::string_view key) {
    const std::string id(key);
    return qtTrId(id.c_str()) != QString::fromStdString(id);
}

}  // namespace harrowmet
