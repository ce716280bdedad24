/*
 * Tests the models behind three information pages: diagnostics, featured applications and about.
 * Two small worlds stand in for the surroundings: one feeds DiagnosticsModel with fake protection
 * services, a row count and a translator that exposes keys, the other feeds FeaturedAppsModel with
 * queued replies in place of a network. A test sets the world's fields, runs the model's probe or
 * load, then reads its texts and states. The decoder and the about functions are called directly,
 * without a world.
 */
#include <gtest/gtest.h>

#include "ApplicationsTestSupport.h"
#include "Features/Overview/AboutModel.h"
#include "Features/Overview/DiagnosticsModel.h"
#include "Features/Overview/FeaturedAppsModel.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "OverviewTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// ---- diagnostics -----------------------------------------------------------------------------------

struct DiagnosticsWorld : ApplicationsWorld {
    FakeProtection protection;
    // An empty optional plays the part of a count that failed.
    std::optional<std::int64_t> activityRows = 17;

    // The services hold references into this world and a lambda that captures it, so the world
    // must outlive the model. The tests get this by declaring the world first.
    std::unique_ptr<DiagnosticsModel> model(std::string databasePath = ":memory:") {
        DiagnosticsServices s{protection, *store, *registry, h.main};
        s.databasePath = std::move(databasePath);
        // Reads the field when the count is asked for, so a test can change activityRows between
        // two probes of the same model.
        s.countActivity = [this]() -> Task<std::optional<std::int64_t>> { co_return activityRows; };
        s.version = "1.4.2";
        s.system = "Debian GNU/Linux 12 (bookworm) \u00B7 Linux 6.1.0-18-amd64";
        // Keys stand for their texts in brackets, so a test sees which key was used.
        s.translate = [](const LocalizedText& text) {
            std::string out = "[" + text.key();
            // Appends string arguments only; arguments of other types are left out of the
            // bracketed text.
            for (const auto& argument : text.arguments())
                if (const auto* value = std::get_if<std::string>(&argument)) out += " " + *value;
            return out + "]";
        };
        return std::make_unique<DiagnosticsModel>(std::move(s));
    }
};

// Splits at each newline and keeps what follows the last one, even if empty: "a\nb" gives two
// lines, "a\n" gives "a" and "", and empty text gives one empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

TEST(DiagnosticsModel, SaysCheckingUntilTheServicesAreKnownAndEllipsisUntilProbed) {
    DiagnosticsWorld w;
    auto m = w.model();
    // Nothing has been probed yet. Checking, the ellipsis and the dash are three separate ways of
    // saying that a value is not known, and they must not be mixed up with a failed probe.
    EXPECT_EQ(m->networkText(), "[enforcement.status.checking]");
    EXPECT_EQ(m->filterVersionText(), "\u2026");
    EXPECT_EQ(m->clientText(), "\u2014");
    const auto report = lines(m->report());
    ASSERT_EQ(report.size(), 6u);
    EXPECT_EQ(report[0], "Harrowmet 1.4.2 \u00B7 Debian GNU/Linux 12 (bookworm) \u00B7 Linux 6.1.0-18-amd64");
    EXPECT_EQ(report[1], "Network filter: [enforcement.status.checking] \u00B7 socket \u2026");
    EXPECT_EQ(report[3], "App snapshot: \u2014");
    EXPECT_EQ(report[5], "Database: :memory:");
    // The note spells out "none" where the report line shows a dash.
    EXPECT_NE(m->note().find("app snapshot: none"), std::string::npos);
}

TEST(DiagnosticsModel, ProbeFillsTheRowsAndTheReport) {
    DiagnosticsWorld w;
    w.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::notInstalled();
    w.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::notInstalled();
    w.add("org.example.A", "A");
    auto m = w.model("/home/a/.local/share/Harrowmet/harrowmet.sqlite");
    // After a probe without an answer the socket reads as unreachable, no longer as the ellipsis
    // it had before.
    w.h.run(m->probe());
    EXPECT_TRUE(m->probed());
    EXPECT_FALSE(m->isProbing());
    EXPECT_EQ(w.protection.refreshes, 1);
    ASSERT_EQ(w.protection.recordedHealth.size(), 1u);  // an unanswered health probe is recorded too
    EXPECT_FALSE(w.protection.recordedHealth[0]);
    const auto report = lines(m->report());
    EXPECT_EQ(report[1], "Network filter: [overview.enforcement.notInstalled] \u00B7 socket [diagnostics.unreachable]");
    EXPECT_EQ(report[2], "Endpoint security: [overview.enforcement.notInstalled] \u00B7 client \u2014 \u00B7 socket "
                         "[diagnostics.unreachable]");
    // The number of own settings comes from the catalog itself, so the expectation holds whether
    // or not adding an application also gives it a policy.
    EXPECT_EQ(report[4], "Apps: 1 \u00B7 own settings: " + std::to_string(w.store->catalog().apps.size()) +
                             " \u00B7 activity rows: 17");
    EXPECT_EQ(report[5], "Database: /home/a/.local/share/Harrowmet/harrowmet.sqlite");

    // A second probe: a running endpoint service without a snapshot, a filter at v12, a failed count.
    w.protection.endpointVersion = 0;
    w.protection.filterVersion = 12;
    w.activityRows = std::nullopt;
    w.h.run(m->probe());
    EXPECT_EQ(m->endpointVersionText(), "[diagnostics.noSnapshot]");
    EXPECT_EQ(m->filterVersionText(), "v12");
    // The failed count shows as 0; the 17 from the first probe must not linger.
    EXPECT_EQ(m->activityCount(), 0);
}

// The journal command must find the lines however the services were started (systemd or scripts/run)
// and take in the application's own: it selects by the field all three programs write, not by unit.
TEST(DiagnosticsModel, LogCommandFollowsEveryProgramOfTheProduct) {
    const std::string command = DiagnosticsModel::logCommand;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for the prefix.
    EXPECT_EQ(command.rfind("journalctl -f ", 0), 0u) << command;
    EXPECT_NE(command.find("SUBSYSTEM=" + std::string(Log::subsystem)), std::string::npos) << command;
    EXPECT_EQ(command.find(" -u "), std::string::npos) << command;
    EXPECT_EQ(command.find("--user"), std::string::npos) << "the services write to the system journal";
}

TEST(DiagnosticsModel, DescribesEveryStatusAndClientState) {
    DiagnosticsWorld w;
    auto m = w.model();
    // The detail key itself contains the two placeholders, and the test translator adds the
    // arguments behind it. That is why "%@ %@" is followed by 12 and 9, which also fixes their
    // order.
    EXPECT_EQ(m->describe(ExtensionStatus::versionMismatch("12", "9")),
              "[enforcement.status.versionMismatch] \u2014 [enforcement.versionMismatch.detail %@ %@ 12 9]");
    // The reason stands without brackets because it is passed through as it is, not looked up as a
    // key.
    EXPECT_EQ(m->describe(ExtensionStatus::failed("gone")), "[enforcement.status.failed] \u2014 gone");
    EXPECT_EQ(m->describe(ExtensionStatus::active()), "[enforcement.status.enabled]");
    EXPECT_EQ(m->describeClient(EndpointClientState::running()), "[diagnostics.clientRunning]");
    EXPECT_EQ(m->describeClient(EndpointClientState::failed("no fanotify")), "[enforcement.status.failed] \u2014 no fanotify");
    EXPECT_EQ(m->describeClient(EndpointClientState::notEntitled()), "[enforcement.error.notEntitled]");
    EXPECT_FALSE(m->copied());
    m->markCopied();
    // Marking twice must leave the state set; it is not a toggle.
    m->markCopied();
    EXPECT_TRUE(m->copied());
}

TEST(DiagnosticsModel, SystemLineComesFromOsReleaseAndTheKernel) {
    // PRETTY_NAME wins although NAME comes first, the quotes are removed, and the newline at the
    // end of the kernel release is cut off.
    EXPECT_EQ(systemDescription("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0\n"),
              "Debian GNU/Linux 12 (bookworm) \u00B7 Linux 6.1.0");
    // Without PRETTY_NAME the unquoted NAME is used; with neither, and no kernel release, each
    // half falls back to plain "Linux".
    EXPECT_EQ(systemDescription("NAME=Fedora\n", "6.8.5"), "Fedora \u00B7 Linux 6.8.5");
    EXPECT_EQ(systemDescription("", ""), "Linux \u00B7 Linux");
    // Any bytes: the line stays valid UTF-8.
    const std::string line = systemDescription("PRETTY_NAME=\"Bad \xFF name\"\n", "5.0");
    // The byte 0xFF cannot occur anywhere in valid UTF-8, so finding it would prove that the raw
    // input got through.
    EXPECT_EQ(line.find('\xFF'), std::string::npos);
}

// ---- featured applications ---------------------------------------------------------------------------

std::string element(const std::string& extra) {
    // The extra text must be empty or begin with a comma. It goes last, so a key repeated in it
    // stands after the default one.
    return R"({"slug":"s","name_zh":"名","name_en":"Name")" + extra + "}";
}

TEST(FeaturedAppsDecoder, ReplyNeedsABooleanOkAndKeepsTheGoodElements) {
    EXPECT_FALSE(FeaturedAppsDecoder::decode("not json"));
    EXPECT_FALSE(FeaturedAppsDecoder::decode(R"({"apps":[]})"));
    // The text "true" is not a boolean, so the whole reply is refused, just as when ok is missing.
    EXPECT_FALSE(FeaturedAppsDecoder::decode(R"({"ok":"true","apps":[]})"));
    EXPECT_FALSE(FeaturedAppsDecoder::decode(R"([true])"));
    auto noApps = FeaturedAppsDecoder::decode(R"({"ok":true})");
    ASSERT_TRUE(noApps);
    EXPECT_TRUE(noApps->ok);
    EXPECT_TRUE(noApps->apps.empty());
    // A list of the wrong type does not spoil the reply: ok stays true and the list is empty.
    auto notArray = FeaturedAppsDecoder::decode(R"({"ok":true,"apps":{"slug":"x"}})");
    ASSERT_TRUE(notArray);
    EXPECT_TRUE(notArray->apps.empty());
    // Of four elements, the one without names and the number 7 are dropped. The last one carries
    // slug twice, and the later value "t" is the one that counts.
    auto mixed = FeaturedAppsDecoder::decode(R"({"ok":true,"apps":[)" + element("") + R"(,{"slug":"no-name"},7,)" +
                                             element(R"(,"slug":"t")") + "]}");
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->apps.size(), 2u);
    EXPECT_EQ(mixed->apps[1].slug, "t");
}

TEST(FeaturedAppsDecoder, FieldsAreLenient) {
    // Missing required names drop the element; missing optional texts are empty.
    EXPECT_FALSE(FeaturedAppsDecoder::decodeApp(R"({"slug":"s","name_zh":"名"})"));
    // A required name of the wrong type is treated like a missing one.
    EXPECT_FALSE(FeaturedAppsDecoder::decodeApp(R"({"slug":"s","name_zh":"名","name_en":5})"));
    // For an optional field the wrong type gives an empty text, and the element is kept.
    const auto plain = FeaturedAppsDecoder::decodeApp(element(R"(,"intro_zh":"介绍","bundle_id":7)"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->introEn, "");
    EXPECT_EQ(plain->introZh, "介绍");
    EXPECT_EQ(plain->bundleId, "");

    // Numbers lose their fraction (3.7 gives 3), while a string must be a whole integer that fits:
    // "+5" gives 5, but "4.5" and the twenty-digit one give 0. Decoding does not limit the range,
    // so 9 and -2 come through unchanged.
    const std::vector<std::pair<std::string, std::int64_t>> stars = {
        {"3", 3}, {"3.7", 3}, {"\"4\"", 4}, {"9", 9}, {"-2", -2}, {"\"abc\"", 0}, {"\"+5\"", 5}, {"\"4.5\"", 0},
        {"true", 0}, {"null", 0}, {"\"99999999999999999999\"", 0},
    };
    for (const auto& [json, expected] : stars) {
        const auto app = FeaturedAppsDecoder::decodeApp(element(",\"stars\":" + json));
        ASSERT_TRUE(app) << json;
        EXPECT_EQ(app->stars, expected) << json;
    }
    FeaturedApp app = *FeaturedAppsDecoder::decodeApp(element(",\"stars\":9"));
    // The limit of 0 to 5 is applied on reading: 9 shows as 5 and -2 as 0, while the stars field
    // keeps its value.
    EXPECT_EQ(app.clampedStars(), 5);
    app.stars = -2;
    EXPECT_EQ(app.clampedStars(), 0);

    // An English page never shows a Chinese badge; a Chinese page takes the English texts it lacks.
    struct Case {
        const char* fields;
        bool chinese;
        std::string badge, intro;
        std::optional<std::string> homepage;
    };
    // Falling back goes one way, from Chinese to English. A homepage that is not a web address,
    // such as "x", counts as lacking and gives way to the English one, whereas an English page
    // with only a Chinese homepage gets none.
    const std::vector<Case> cases = {
        {R"(,"badge_zh":"新","badge_en":"")", false, "", "", std::nullopt},
        {R"(,"badge_zh":"新","badge_en":"")", true, "新", "", std::nullopt},
        {R"(,"badge_zh":"新","badge_en":"New")", false, "New", "", std::nullopt},
        {R"(,"badge_en":"New","intro_en":"Intro","homepage_en":"https://e.org/en")", true, "New", "Intro", "https://e.org/en"},
        {R"(,"badge_en":"New","intro_en":"Intro","homepage_zh":"x","homepage_en":"https://e.org/en")", true, "New", "Intro",
         "https://e.org/en"},
        {R"(,"intro_zh":"介绍","homepage_zh":"https://e.org/zh")", false, "", "", std::nullopt},
        {R"(,"intro_zh":"介绍","intro_en":"Intro","homepage_zh":"https://e.org/zh")", true, "", "介绍", "https://e.org/zh"},
    };
    for (const Case& c : cases) {
        const auto app = FeaturedAppsDecoder::decodeApp(element(c.fields));
        ASSERT_TRUE(app) << c.fields;
        EXPECT_EQ(app->badge(c.chinese), c.badge) << c.fields << " chinese=" << c.chinese;
        EXPECT_EQ(app->intro(c.chinese), c.intro) << c.fields << " chinese=" << c.chinese;
        EXPECT_EQ(app->homepage(c.chinese), c.homepage) << c.fields << " chinese=" << c.chinese;
    }
}

TEST(FeaturedApps, LinksAreKeptOnlyForWebAddressesAndDownloadFallsBackToTheHomePage) {
    // The ftp address is refused, so the download uses the homepage of the chosen language. The
    // scheme is matched without regard to case, and the address is returned as it was written.
    FeaturedApp app = *FeaturedAppsDecoder::decodeApp(element(
        R"(,"homepage_en":"HTTPS://example.org/en","homepage_zh":"https://example.org/zh","download_url":"ftp://x/y")"));
    EXPECT_EQ(app.homepage(false), "HTTPS://example.org/en");
    EXPECT_EQ(app.homepage(true), "https://example.org/zh");
    EXPECT_EQ(app.download(false), "HTTPS://example.org/en");
    app.downloadURLString = "https://example.org/get";
    EXPECT_EQ(app.download(true), "https://example.org/get");
    app.downloadURLString = "example.org/get";
    app.homepageEn = "";
    // Without a scheme the download text is no web address, and the English homepage is now empty.
    // The Chinese homepage is still set but is not used for an English page.
    EXPECT_EQ(app.download(false), std::nullopt);
    EXPECT_EQ(webURL("javascript:alert(1)"), std::nullopt);
    EXPECT_EQ(webURL(""), std::nullopt);
    EXPECT_EQ(app.name(true), "名");
    EXPECT_EQ(app.name(false), "Name");
}

struct FeaturedWorld {
    ServiceHarness h;
    std::vector<std::string> requests;
    // Replies are handed out from the front, one for each request that does not throw.
    std::vector<FeaturedAppsModel::Reply> replies;
    bool throws = false;

    std::unique_ptr<FeaturedAppsModel> model(std::string base) {
        return std::make_unique<FeaturedAppsModel>(
            h.main, std::move(base),
            [this](std::string url, std::chrono::milliseconds) -> Task<FeaturedAppsModel::Reply> {
                // Recorded before the throw, so a request that fails offline still shows up in the
                // list.
                requests.push_back(url);
                if (throws) throw std::runtime_error("offline");
                // front() on an empty vector is undefined behaviour, so a test must queue a reply
                // for each fetch it causes, retries included.
                FeaturedAppsModel::Reply reply = replies.front();
                replies.erase(replies.begin());
                co_return reply;
            },
            [](const std::string& bundle) -> std::optional<std::string> {
                if (bundle == "org.example.Here") return "/usr/share/applications/org.example.Here.desktop";
                return std::nullopt;
            });
    }
};

TEST(FeaturedAppsModel, WithoutAServiceNothingIsFetchedAndTheListIsEmpty) {
    FeaturedWorld w;
    auto m = w.model("");
    // The state is loading from construction on, before load() has been called. With an empty base
    // address, load() goes straight to loaded without sending a request.
    EXPECT_EQ(m->loadCase(), FeaturedAppsModel::LoadCase::loading);
    w.h.run(m->load());
    EXPECT_EQ(m->loadCase(), FeaturedAppsModel::LoadCase::loaded);
    EXPECT_TRUE(m->entries().empty());
    EXPECT_TRUE(w.requests.empty());
}

TEST(FeaturedAppsModel, OnlyStatus200WithOkTrueLoads) {
    const std::string body = R"({"ok":true,"apps":[)" + element(R"(,"bundle_id":"org.example.Here")") + "," +
                             element(R"(,"slug":"t","bundle_id":"org.example.Away")") + "]}";
    struct Case {
        int status;
        std::string body;
        bool throws;
        FeaturedAppsModel::LoadCase expected;
    };
    // The 204 and 304 rows carry a body that would decode well, so only the status can make them
    // fail. In the last row the fetch throws before its 200 is ever looked at.
    const std::vector<Case> table = {
        {200, body, false, FeaturedAppsModel::LoadCase::loaded},
        {204, body, false, FeaturedAppsModel::LoadCase::failed},
        {304, body, false, FeaturedAppsModel::LoadCase::failed},
        {200, R"({"ok":false,"apps":[]})", false, FeaturedAppsModel::LoadCase::failed},
        {200, R"({"apps":[]})", false, FeaturedAppsModel::LoadCase::failed},
        {200, "", true, FeaturedAppsModel::LoadCase::failed},
    };
    for (const Case& t : table) {
        FeaturedWorld w;
        w.replies = {{t.status, t.body}};
        w.throws = t.throws;
        // This base ends in a slash and the expected request has just one there, so the model must
        // not simply join the two parts.
        auto m = w.model("https://apps.example.org/");
        w.h.run(m->load());
        EXPECT_EQ(m->loadCase(), t.expected) << t.status << " " << t.body;
        ASSERT_EQ(w.requests.size(), 1u);
        EXPECT_EQ(w.requests[0], "https://apps.example.org/api/apps.php?exclude=harrowmet");
        if (t.expected == FeaturedAppsModel::LoadCase::loaded) {
            ASSERT_EQ(m->entries().size(), 2u);
            // The lookup knows the first bundle id only. An application that is not installed
            // stays in the list, without a path.
            EXPECT_TRUE(m->entries()[0].installedPath);
            EXPECT_FALSE(m->entries()[1].installedPath);
        }
    }
    FeaturedWorld w;
    w.replies = {{500, ""}, {200, R"({"ok":true})"}};
    auto m = w.model("https://apps.example.org");
    w.h.run(m->load());
    EXPECT_EQ(m->loadCase(), FeaturedAppsModel::LoadCase::failed);
    // Unlike load(), retry() is not handed to run: it switches to loading and raises the attempt
    // at once, and settle() then lets the second reply arrive.
    m->retry();
    EXPECT_EQ(m->loadCase(), FeaturedAppsModel::LoadCase::loading);
    EXPECT_EQ(m->attempt(), 1);
    w.h.settle();
    EXPECT_EQ(m->loadCase(), FeaturedAppsModel::LoadCase::loaded);
    // A reply with ok but no list is a successful load of nothing, not a failure.
    EXPECT_TRUE(m->entries().empty());
}

// ---- about -------------------------------------------------------------------------------------------

TEST(AboutModel, VersionLineAndLinksInTheUsersLanguage) {
    BuildInfo build;
    // A BuildInfo left at its defaults still gives a version line, "0".
    EXPECT_EQ(AboutModel::versionLine(build), "0");
    build.version = "0.1.0";
    EXPECT_EQ(AboutModel::versionLine(build), "0.1.0") << "no build description, no parentheses";
    build.version = "2.0";
    build.buildNumber = "15";
    EXPECT_EQ(AboutModel::versionLine(build), "2.0 (15)");
    // The build number is free text, not necessarily digits, and goes into the parentheses
    // unchanged.
    build.buildNumber = "fbbe9bb-dirty";
    EXPECT_EQ(AboutModel::versionLine(build), "2.0 (fbbe9bb-dirty)");
    EXPECT_EQ(AboutModel::websiteURL(build, "zh-Hans"), std::nullopt);
    // Without addresses there is nothing to open: no rows at all.
    EXPECT_TRUE(AboutModel::links(build, "en").empty());
    build.supportEmail = "help@maker.example";
    // The contact row needs the support address alone; the other rows depend on the website.
    EXPECT_EQ(AboutModel::links(build, "en"), (std::vector<AboutLink>{{"about.contact", std::string("mailto:help@maker.example")}}));
    build.supportEmail.clear();

    build.website = "https://maker.example";
    build.supportEmail = "help@maker.example";
    // Chinese gets the site's root page. German has no page of its own and shares the English one,
    // as does the regional tag en-GB.
    EXPECT_EQ(AboutModel::websiteURL(build, "zh-Hans"), "https://maker.example/harrowmet/");
    EXPECT_EQ(AboutModel::websiteURL(build, "de"), "https://maker.example/harrowmet/en/");
    EXPECT_EQ(AboutModel::websiteURL(build, "en-GB"), "https://maker.example/harrowmet/en/");
    const auto links = AboutModel::links(build, "en");
    // Website and support address together give four rows in a fixed order, with contact between
    // the website and the legal pages.
    ASSERT_EQ(links.size(), 4u);
    EXPECT_EQ(links[1], (AboutLink{"about.contact", std::string("mailto:help@maker.example")}));
    EXPECT_EQ(links[2], (AboutLink{"about.privacy", std::string("https://maker.example/harrowmet/privacy.html")}));
    EXPECT_EQ(links[3], (AboutLink{"about.terms", std::string("https://maker.example/harrowmet/terms.html")}));
}

}  // namespace
}  // namespace harrowmet
