/*
 * Looks up the models' texts as ids in the installed Qt translations and fills in their arguments.
 * install() stacks the translators in one static list, and the lookups go through qtTrId, which
 * searches that stack. text() first turns the arguments into strings, lets counts choose plural
 * forms, and then puts the strings into the translated pattern. The results are plain strings, so
 * a text resolved before another install() keeps its old language.
 */
#include "UI/Localization/QtLocalizer.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace harrowmet {
namespace {

// Owns the translators: QCoreApplication keeps only plain pointers to them, so they must live here
// as long as they are installed.
std::vector<std::unique_ptr<QTranslator>>& installed() {
    static std::vector<std::unique_ptr<QTranslator>> translators;
    return translators;
}

QString argumentText(const LocalizedText::Argument& argument) {
    if (const auto* s = std::get_if<std::string>(&argument)) return QString::fromStdString(*s);
    if (const auto* n = std::get_if<std::int64_t>(&argument)) return QString::number(*n);
    // A nested text is translated on its own, recursively, before it goes into the outer one; a
    // null pointer becomes an empty string.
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

/// Qt chooses plural forms by an int; a count beyond it reads as the largest.
int clampedCount(std::int64_t count) {
    // For example 3000000000 becomes 2147483647 and -5 becomes 0. The lower bound matters because
    // qtTrId reads -1 as "no count".
    return static_cast<int>(std::clamp<std::int64_t>(count, 0, std::numeric_limits<int>::max()));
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
    // The C locale is treated as English. Both need nothing above the base, so they skip the
    // language file and Qt's own texts.
    bool found = locale.language() == QLocale::English || locale.language() == QLocale::C;
    if (!found) {
        auto translator = std::make_unique<QTranslator>();
        if (translator->load(locale, QStringLiteral("harrowmet"), QStringLiteral("_"), QStringLiteral(":/i18n"))) {
            QCoreApplication::installTranslator(translator.get());
            translators.push_back(std::move(translator));
            found = true;
        }
        // Tried even when the language itself was not found, and without effect on the result.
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
    // A verbatim text carries its words in place of a key, so it is filled in without any lookup.
    if (text.isVerbatim()) return fill(QString::fromStdString(text.key()), text.arguments());
    if (text.isEmpty()) return {};
    // A text with counts takes the plural form of its language: the first count chooses the form of
    // the text itself (written "%n" in it); each further count i brings its own words from the text
    // "<key> #i", which replace the bare number.
    const std::vector<LocalizedText::Argument>& arguments = text.arguments();
    std::vector<std::string> values;
    values.reserve(arguments.size());
    // Stays -1 when no argument is a count, which asks qtTrId for the text without a plural form.
    int chooser = -1;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        QString value = argumentText(arguments[i]);
        if (const auto* count = std::get_if<std::int64_t>(&arguments[i])) {
            if (chooser < 0) {
                chooser = clampedCount(*count);
            } else {
                // The number is the argument's position from 1, counting every argument: with a
                // name, 3 and 2, the 3 chooses the form of the text and the 2 is looked up under
                // "<key> #3".
                const std::string id = text.key() + " #" + std::to_string(i + 1);
                const QString words = qtTrId(id.c_str(), clampedCount(*count));
                // qtTrId returns the id itself when no translation has it; the bare number then
                // stays.
                if (words != QString::fromStdString(id)) value = words;
            }
        }
        values.push_back(value.toStdString());
    }
    const std::string id = text.key();
    const QString pattern = qtTrId(id.c_str(), chooser);
    if (values.empty()) return pattern;
    return QString::fromStdString(substitutePlaceholders(pattern.toStdString(), values));
}

QString QtLocalizer::text(std::string_view key) {
    const std::string id(key);
    return qtTrId(id.c_str());
}

bool QtLocalizer::hasTranslation(std::string_view key) {
    const std::string id(key);
    // Relies on qtTrId handing back an unknown id unchanged, so a translation spelled exactly like
    // its key counts as missing. A key held only by the English base counts as present.
    return qtTrId(id.c_str()) != QString::fromStdString(id);
}

}  // namespace harrowmet
