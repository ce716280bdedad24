#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <map>
#include <set>

#include "UI/Localization/KeyCatalog.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {

/// id -> translation of a .ts file.
std::map<std::string, QString> readTs(const QString& path) {
    std::map<std::string, QString> entries;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QXmlStreamReader xml(&file);
    std::string id;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) continue;
        if (xml.name() == QLatin1String("message")) id = xml.attributes().value(QLatin1String("id")).toString().toStdString();
        if (xml.name() == QLatin1String("translation")) entries[id] = xml.readElementText();
    }
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return entries;
}

/// id -> translation over every screen family's .ts file of `language`; an id in two files fails.
std::map<std::string, QString> readLanguage(const QString& language) {
    std::map<std::string, QString> all;
    const QDir folder(QStringLiteral(HARROWMET_SOURCE_DIR "/App/Resources/translations"));
    const QStringList files = folder.entryList({QStringLiteral("*_%1.ts").arg(language)}, QDir::Files);
    EXPECT_FALSE(files.isEmpty()) << language.toStdString();
    for (const QString& name : files) {
        for (auto& [id, text] : readTs(folder.filePath(name))) {
            const bool fresh = all.emplace(id, text).second;
            EXPECT_TRUE(fresh) << name.toStdString() << " repeats " << id;
        }
    }
    return all;
}

std::set<int> placeholders(const QString& text) {
    std::set<int> numbers;
    static const QRegularExpression pattern(QStringLiteral("%(\\d)"));
    for (auto it = pattern.globalMatch(text); it.hasNext();) numbers.insert(it.next().captured(1).toInt());
    return numbers;
}

TEST(Translations, BothLanguagesHoldEveryKeyTheCodeProducesWithTheSamePlaceholders) {
    const std::set<std::string> keys = allLocalizationKeys();
    ASSERT_GT(keys.size(), 100u);
    for (const char* language : {"en", "zh_CN"}) {
        const auto entries = readLanguage(QLatin1String(language));
        for (const std::string& key : keys) {
            const auto found = entries.find(key);
            if (found == entries.end()) {
                ADD_FAILURE() << language << " lacks " << key;
                continue;
            }
            EXPECT_FALSE(found->second.trimmed().isEmpty()) << language << " " << key;
            std::set<int> expected;
            for (std::size_t i = 1; i <= placeholderKinds(key).size(); ++i) expected.insert(static_cast<int>(i));
            EXPECT_EQ(placeholders(found->second), expected) << language << " " << key;
        }
        // Nothing stale: every translated key is one the code can produce.
        for (const auto& [key, text] : entries) EXPECT_TRUE(keys.count(key)) << language << " has unused " << key;
    }
}

TEST(Translations, CompiledIntoTheProgramWithEnglishBeneath) {
    ASSERT_TRUE(QtLocalizer::install(QLocale(QLocale::Chinese, QLocale::China)));
    EXPECT_EQ(QtLocalizer::text("sidebar.overview"), QStringLiteral("概览"));
    EXPECT_EQ(QtLocalizer::text(LocalizedText("activity.pending %lld", {std::int64_t{3}})), QStringLiteral("3 项等待回答"));
    // A language without a translation shows English, never keys.
    EXPECT_FALSE(QtLocalizer::install(QLocale(QLocale::German, QLocale::Germany)));
    EXPECT_EQ(QtLocalizer::text("sidebar.overview"), QStringLiteral("Overview"));
    ASSERT_TRUE(QtLocalizer::install(QLocale(QLocale::English)));
    EXPECT_EQ(QtLocalizer::text("sidebar.globalControl"), QStringLiteral("Global Control"));
}

TEST(Translations, ArgumentsAreFilledOnceAndNestedTextsTranslated) {
    QtLocalizer::install(QLocale(QLocale::English));
    // A name holding a placeholder shows as written.
    EXPECT_EQ(QtLocalizer::text(LocalizedText("editor.scope.app %@", {std::string("a%2b")})), QStringLiteral("Rules for a%2b"));
    const LocalizedText expires("network.rule.expires %@",
                                {nested(LocalizedText("duration.hoursMinutes %lld %lld", {std::int64_t{1}, std::int64_t{30}}))});
    EXPECT_EQ(QtLocalizer::text(expires), QStringLiteral("Expires in 1 hr 30 min"));
    EXPECT_EQ(QtLocalizer::text(LocalizedText::composed("%1:%2", {nested(LocalizedText("host.kind.localNetwork")), std::string("53")})),
              QStringLiteral("Local network:53"));
    EXPECT_EQ(QtLocalizer::text(LocalizedText::verbatim("100%1")), QStringLiteral("100%1"));
}

}  // namespace
}  // namespace harrowmet
