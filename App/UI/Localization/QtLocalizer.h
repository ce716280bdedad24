#pragma once

#include <QLocale>
#include <QString>

#include "UI/Localization/LocalizedText.h"

class QCoreApplication;

namespace harrowmet {

/// Turns the models' texts into words on screen. The translations are compiled into the program;
/// English is loaded beneath the user's language, so a text missing from a translation shows in
/// English, never as a bare key. Qt's own dialog texts come from Qt's translations.
class QtLocalizer {
public:
    /// Loads English, then the language of `locale` above it (and Qt's own texts for it). Replaces
    /// what an earlier call loaded. Returns whether the language was found (English always is).
    static bool install(const QLocale& locale);

    /// The text of `text` in the installed language, its arguments filled in one pass.
    static QString text(const LocalizedText& text);
    /// The text of a key without arguments.
    static QString text(std::string_view key);

    /// Whether the installed translations hold `key` (for the tests of the catalogue).
    static bool hasTranslation(std::string_view key);
};

/// Shorthand for views.
inline QString localized(const LocalizedText& text) { return QtLocalizer::text(text); }
inline QString localized(std::string_view key) { return QtLocalizer::text(key); }

}  // namespace harrowmet
