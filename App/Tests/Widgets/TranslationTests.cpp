/*
 * Checks the translations from two sides: the .ts sources in the source tree, parsed as XML, and
 * the finished strings QtLocalizer returns at run time. The source checks start from
 * allLocalizationKeys() and derive from each key's placeholder kinds what its message must hold:
 * its numbered placeholders, whether it has plural forms, and the extra messages its further
 * counts need. The run-time checks install a locale, ask for a text and compare it letter for
 * letter. The installed language is shared by the whole process, so each of these tests installs
 * the one it needs before reading a text.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Shell/KeyCatalog.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {

/// One message of a .ts file: its text, or its plural forms.
struct TsEntry {
    // Decides how the translation element is read: as one text, or as a list of plural forms.
    bool isNumerus = false;
    // One element for a plain message; for a counted one the plural forms in file order, or none
    // if the file gives none.
    QStringList forms;
    QString text() const { return forms.value(0); }
};

/// id -> message of a .ts file.
std::map<std::string, TsEntry> readTs(const QString& path) {
    std::map<std::string, TsEntry> entries;
    QFile file(path);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QXmlStreamReader xml(&file);
    // These live outside the loop because a message and its translation arrive as separate start
    // elements: the first sets them, the second completes and stores them.
    std::string id;
    TsEntry entry;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) continue;
        if (xml.name() == QLatin1String("message")) {
            id = xml.attributes().value(QLatin1String("id")).toString().toStdString();
            // A new entry for each message, so the forms of the one before do not carry over.
            entry = TsEntry{xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes"), {}};
        }
        if (xml.name() == QLatin1String("translation")) {
            if (!entry.isNumerus) {
                entry.forms << xml.readElementText();
            } else {
                // Stops at the end of the translation element, so the outer loop goes on with what
                // follows it. Other children have to be skipped whole, or the walk would end at
                // their end tag instead.
                while (xml.readNextStartElement())
                    if (xml.name() == QLatin1String("numerusform")) entry.forms << xml.readElementText();
                    else xml.skipCurrentElement();
            }
            // Stored on reaching the translation, so a message without that element gets no entry
            // and is later reported as lacking.
            entries[id] = entry;
        }
    }
    // The loop also ends when the XML is malformed, so without this check a file broken halfway
    // would pass for a short one.
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return entries;
}

/// id -> message over every screen family's .ts file of `language`; an id in two files fails.
std::map<std::string, TsEntry> readLanguage(const QString& language) {
    std::map<std::string, TsEntry> all;
    // The path is joined at compile time and leads to the source tree, so these checks read the
    // .ts files themselves and not what was built from them.
    const QDir folder(QStringLiteral(HARROWMET_SOURCE_DIR "/App/Resources/translations"));
    const QStringList files = folder.entryList({QStringLiteral("*_%1.ts").arg(language)}, QDir::Files);
    // With a wrong folder or language code this names the cause before the many missing keys that
    // follow from it.
    EXPECT_FALSE(files.isEmpty()) << language.toStdString();
    for (const QString& name : files) {
        for (auto& [id, entry] : readTs(folder.filePath(name))) {
            // emplace keeps the message already there and returns false, so the failure names the
            // later of the two files.
            const bool fresh = all.emplace(id, entry).second;
            EXPECT_TRUE(fresh) << name.toStdString() << " repeats " << id;
        }
    }
    return all;
}

/// The ids of the words of a key's further counts ("<key> #2" ...), which the localiser reads too.
std::vector<std::pair<std::string, std::size_t>> countWordIds(const std::string& key) {
    // Kinds "dd" give one pair, the id ending in " #2" with position 2. The first count is left
    // out because the key's own message carries it as %n, so a key with one count or none gives an
    // empty list.
    std::vector<std::pair<std::string, std::size_t>> ids;
    const std::string kinds = placeholderKinds(key);
    const std::size_t first = kinds.find('d');
    for (std::size_t i = first == std::string::npos ? kinds.size() : first + 1; i < kinds.size(); ++i)
        if (kinds[i] == 'd') ids.emplace_back(key + " #" + std::to_string(i + 1), i + 1);
    return ids;
}

// Reads one digit after each percent sign and drops repeats: "%2 of %1, %2" gives 1 and 2. %n has
// no digit and does not appear.
std::set<int> placeholders(const QString& text) {
    std::set<int> numbers;
    static const QRegularExpression pattern(QStringLiteral("%(\\d)"));
    for (auto it = pattern.globalMatch(text); it.hasNext();) numbers.insert(it.next().captured(1).toInt());
    return numbers;
}

// Compares in both directions: each key needs a message in both languages, and each message needs
// a key that asks for it.
TEST(Translations, BothLanguagesHoldEveryKeyTheCodeProducesWithTheSamePlaceholders) {
    const std::set<std::string> keys = allLocalizationKeys();
    // With an empty key list the loops below would pass without checking anything.
    ASSERT_GT(keys.size(), 100u);
    for (const char* language : {"en", "zh_CN"}) {
        const auto entries = readLanguage(QLatin1String(language));
        // Grows by the ids of the count words, which are no keys themselves and would otherwise be
        // reported as unused.
        std::set<std::string> known = keys;
        for (const std::string& key : keys) {
            for (const auto& [id, position] : countWordIds(key)) known.insert(id);
            const auto found = entries.find(key);
            if (found == entries.end()) {
                ADD_FAILURE() << language << " lacks " << key;
                continue;
            }
            // The count that chooses the plural form is written %n; every other argument keeps its number.
            const std::string kinds = placeholderKinds(key);
            // Positions count from 1 and the first count is left out: kinds "dd" expect only %2,
            // while "@" expects %1.
            std::set<int> expected;
            for (std::size_t i = 1; i <= kinds.size(); ++i)
                if (i - 1 != kinds.find('d')) expected.insert(static_cast<int>(i));
            // An empty list would let the loop below pass without looking at a text.
            ASSERT_FALSE(found->second.forms.isEmpty()) << language << " " << key;
            for (const QString& form : found->second.forms) {
                EXPECT_FALSE(form.trimmed().isEmpty()) << language << " " << key;
                EXPECT_EQ(placeholders(form), expected) << language << " " << key << ": " << form.toStdString();
            }
        }
        // Nothing stale: every translated key is one the code can produce.
        for (const auto& [key, entry] : entries) EXPECT_TRUE(known.count(key)) << language << " has unused " << key;
    }
}

TEST(Translations, EveryCountedTextHasThePluralFormsOfItsLanguage) {
    const std::set<std::string> keys = allLocalizationKeys();
    // English tells one from other numbers; Chinese uses a single form for all.
    const std::map<QString, int> formsOf = {{QStringLiteral("en"), 2}, {QStringLiteral("zh_CN"), 1}};
    std::size_t counted = 0;
    for (const auto& [language, forms] : formsOf) {
        const auto entries = readLanguage(language);
        for (const std::string& key : keys) {
            const auto found = entries.find(key);
            if (found == entries.end()) continue;  // reported by the test above
            const bool hasCount = placeholderKinds(key).find('d') != std::string::npos;
            // Adds one per counted key and language, so the minimum at the end covers both
            // languages together.
            counted += hasCount;
            EXPECT_EQ(found->second.isNumerus, hasCount) << language.toStdString() << " " << key;
            if (!hasCount) continue;
            EXPECT_EQ(found->second.forms.size(), forms) << language.toStdString() << " " << key;
            for (const QString& form : found->second.forms)
                EXPECT_TRUE(form.contains(QStringLiteral("%n"))) << language.toStdString() << " " << key << ": " << form.toStdString();
            // Qt chooses a plural form by one number per message. Each further count therefore has
            // a message of its own, written with %n, whose result fills a numbered place in the
            // main text.
            for (const auto& [id, position] : countWordIds(key)) {
                const auto words = entries.find(id);
                if (words == entries.end()) {
                    ADD_FAILURE() << language.toStdString() << " lacks the words of count " << position << " of " << key;
                    continue;
                }
                EXPECT_TRUE(words->second.isNumerus) << id;
                EXPECT_EQ(words->second.forms.size(), forms) << language.toStdString() << " " << id;
                for (const QString& form : words->second.forms) {
                    EXPECT_TRUE(form.contains(QStringLiteral("%n"))) << language.toStdString() << " " << id;
                    EXPECT_TRUE(placeholders(form).empty()) << language.toStdString() << " " << id;
                }
                // The pattern keeps its first percent sign and replaces %1, so position 2 looks
                // for "%2".
                for (const QString& form : found->second.forms)
                    EXPECT_TRUE(form.contains(QStringLiteral("%%1").arg(position))) << language.toStdString() << " " << key;
            }
        }
    }
    // Guards against a run in which hardly any key was recognised as counted.
    EXPECT_GT(counted, 20u);
}

TEST(Translations, CountsTakeTheirPluralForms) {
    struct Case {
        QLocale locale;
        LocalizedText text;
        QString shown;
    };
    const auto counts = [](const char* key, std::vector<std::int64_t> numbers) {
        std::vector<LocalizedText::Argument> arguments(numbers.begin(), numbers.end());
        return LocalizedText(key, std::move(arguments));
    };
    const QLocale english(QLocale::English);
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // The pairs vary one number at a time, 2 and 1 against 1 and 5, to show that each count picks
    // its form by itself. Zero takes the plural in English.
    const std::vector<Case> cases = {
        {english, counts("activity.summary.network %lld %lld", {1, 1}), QStringLiteral("1 destination, 1 connection")},
        {english, counts("activity.summary.network %lld %lld", {2, 1}), QStringLiteral("2 destinations, 1 connection")},
        {english, counts("activity.summary.network %lld %lld", {1, 5}), QStringLiteral("1 destination, 5 connections")},
        {english, counts("activity.summary.files %lld %lld", {1, 1}), QStringLiteral("1 file, 1 access")},
        {english, counts("activity.summary.programs %lld %lld", {1, 0}), QStringLiteral("1 program, 0 launches")},
        {english, counts("network.globalImpact %lld %lld", {3, 1}),
         QStringLiteral("3 applications follow these rules; 1 more includes the global lists.")},
        {english, counts("overview.pendingApps %lld", {1}), QStringLiteral("1 new application")},
        {english, counts("overview.pendingApps %lld", {0}), QStringLiteral("0 new applications")},
        {english, counts("settings.askTimeout.seconds %lld", {1}), QStringLiteral("1 second")},
        {english, counts("duration.hoursMinutes %lld %lld", {1, 30}), QStringLiteral("1 hr 30 min")},
        {chinese, counts("activity.summary.network %lld %lld", {1, 1}), QStringLiteral("1 个目标，1 次连接")},
        {chinese, counts("activity.summary.network %lld %lld", {2, 7}), QStringLiteral("2 个目标，7 次连接")},
        {chinese, counts("overview.pendingApps %lld", {1}), QStringLiteral("1 个新应用")},
    };
    for (const Case& c : cases) {
        // Stops the test on failure, since the comparison would run against another language.
        ASSERT_TRUE(QtLocalizer::install(c.locale));
        EXPECT_EQ(QtLocalizer::text(c.text), c.shown) << c.text.key();
    }
    // Leaves English behind for tests that run later in the same process.
    QtLocalizer::install(english);
}

TEST(Translations, CompiledIntoTheProgramWithEnglishBeneath) {
    ASSERT_TRUE(QtLocalizer::install(QLocale(QLocale::Chinese, QLocale::China)));
    EXPECT_EQ(QtLocalizer::text("sidebar.overview"), QStringLiteral("概览"));
    EXPECT_EQ(QtLocalizer::text(LocalizedText("activity.pending %lld", {std::int64_t{3}})), QStringLiteral("3 项等待回答"));
    // A language without a translation shows English, never keys.
    EXPECT_FALSE(QtLocalizer::install(QLocale(QLocale::German, QLocale::Germany)));
    // Chinese was installed just before, so this also shows that a false result from install still
    // replaces the language.
    EXPECT_EQ(QtLocalizer::text("sidebar.overview"), QStringLiteral("Overview"));
    ASSERT_TRUE(QtLocalizer::install(QLocale(QLocale::English)));
    EXPECT_EQ(QtLocalizer::text("sidebar.globalControl"), QStringLiteral("Global Control"));
}

TEST(Translations, ArgumentsAreFilledOnceAndNestedTextsTranslated) {
    QtLocalizer::install(QLocale(QLocale::English));
    // A name holding a placeholder shows as written.
    EXPECT_EQ(QtLocalizer::text(LocalizedText("editor.scope.app %@", {std::string("a%2b")})), QStringLiteral("Rules for a%2b"));
    // The inner text is an argument that is translated itself: it becomes "1 hr 30 min" and then
    // fills the place in the outer one.
    const LocalizedText expires("network.rule.expires %@",
                                {nested(LocalizedText("duration.hoursMinutes %lld %lld", {std::int64_t{1}, std::int64_t{30}}))});
    EXPECT_EQ(QtLocalizer::text(expires), QStringLiteral("Expires in 1 hr 30 min"));
    // Here the pattern is given directly instead of a key; its first argument is translated and
    // the port stays as written.
    EXPECT_EQ(QtLocalizer::text(LocalizedText::composed("%1:%2", {nested(LocalizedText("host.kind.localNetwork")), std::string("53")})),
              QStringLiteral("Local network:53"));
    EXPECT_EQ(QtLocalizer::text(LocalizedText::verbatim("100%1")), QStringLiteral("100%1"));
}

}  // namespace
}  // namespace harrowmet
