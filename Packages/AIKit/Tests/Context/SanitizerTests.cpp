#include <gtest/gtest.h>

#include <thread>

#include "AIKit/Context/AIContextSanitizer.h"

namespace harrowmet {
namespace {

const std::string R = "[redacted]";

TEST(ContextSanitizerTests, EachSecretPatternWithAPositiveAndANegativeSample) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        // private keys, the shortest span from begin to end
        {"a -----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY----- b", "a " + R + " b"},
        {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
        {"-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY----- mid -----BEGIN EC PRIVATE KEY-----y-----END EC PRIVATE KEY-----",
         R + " mid " + R},
        // a key-value name with an empty value never takes the next line as its value
        {"password=\ntoken: X1234567", "password=\n" + R},
        {"pwd:\r\napi_key = abc", "pwd:\r\n" + R},
        {"secret:\u2028next", "secret:\u2028next"},
        // service-prefixed API keys
        {"key sk-ant-api03abcdefghijklmnop end", "key " + R + " end"},
        {"Sk_live_ABCDEFGHIJKLMNOP", R},
        {"sk-short", "sk-short"},
        // AWS
        {"id AKIAABCDEFGHIJKLMNOP.", "id " + R + "."},
        {"AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
        // GitHub
        {"ghp_abcdefghijklmnopqrstuvwxyz", R},
        {"ghx_abcdefghijklmnopqrstuvwxyz", "ghx_abcdefghijklmnopqrstuvwxyz"},
        // Slack
        {"xoxb-1234567890-abc", R},
        {"xoxq-1234567890-abc", "xoxq-1234567890-abc"},
        // bearer
        {"Authorisation Bearer abcdefghijklmnop.qr", "Authorisation " + R},
        {"bearer short", "bearer short"},
        // key-value, the name replaced too
        {"password = hunter2 rest", R + " rest"},
        {"the password is long", "the password is long"},
        // environment-style
        {"export DB_URL=postgres://x", "export " + R},
        {"a= spaced value", "a= spaced value"},
        // JSON Web Token
        {"jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4", "jwt " + R},
        {"EYJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4", "EYJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4"},
    };
    for (const Case& c : cases) EXPECT_EQ(AIContextSanitizer::scrub(c.text), c.expected) << c.text;
    // Text without matches comes back byte for byte, invalid UTF-8 included.
    EXPECT_EQ(AIContextSanitizer::scrub("caf\xC3 plain"), "caf\xC3 plain");
    EXPECT_EQ(AIContextSanitizer::scrub("-----BEGIN RSA PRIVATE KEY----- never ends"), "-----BEGIN RSA PRIVATE KEY----- never ends");
}

TEST(ContextSanitizerTests, PathShortening) {
    struct Case {
        AIContextSanitizer::Level level;
        std::string home;
        std::string text;
        std::string expected;
    };
    using L = AIContextSanitizer::Level;
    const Case cases[] = {
        {L::cloud, "", "/home/ann/a/b/c/d", "/home/ann/a/b/c/d"},
        {L::cloud, "/home/ann", "~/a/b/c/d", "~/a/b/c/d"},
        {L::local, "/home/ann", "/home/ann/a/b/c/d", "~/a/b/c/d"},
        {L::cloud, "/home/ann", "/home/ann/a/b/c/d", "~/\u2026/c/d"},
        {L::cloud, "/home/ann", "/home/ann/a/b", "~/a/b"},
        {L::cloud, "/home/ann", "/home/ann/a/b/c/", "~/\u2026/b/c"},
        {L::cloud, "/home/ann", "/home/ann/a//b", "~/a//b"},
        {L::cloud, "/home/ann", "x  /home/ann/a/b/c", "x  ~/\u2026/b/c"},
        {L::cloud, "/home/ann", "/home/ann/a/b/c\nmore", "~/\u2026/b/c\nmore"},
        {L::local, "/home/ann", "/home/anna/x", "~a/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AIContextSanitizer(c.level, c.home).summarizePath(c.text), c.expected) << c.text;
}

TEST(ContextSanitizerTests, SanitizeFieldByField) {
    AIContext context;
    context.scene = AIContext::Scene::suggestForFileAsk;
    AIContext::AppSummary app;
    app.displayName = "token=abcdef";
    app.bundleIdentifier = "/home/ann/bin/tools/x/run";
    app.teamIdentifier = "/home/ann/team";
    app.allowedTargets = {"api.example.com", "password=x"};
    app.folderRules = {"/home/ann/a/b/secret=value123 read"};
    context.app = app;
    context.apps = {app};
    context.request = AIContext::Request{"/home/ann/a/b/c/key.pem", 443, "file", {"/home/ann/x/y/z/tool"}};
    for (int i = 0; i < 100; ++i) context.recentActivity.push_back({"line " + std::to_string(i)});
    context.globalSummary = {"/home/ann/p/q/r"};
    context.userNote = "password=hunter2 in /home/ann/a/b/c";
    context.userPreferences = {"pwd=123456"};

    const AIContextSanitizer cloud(AIContextSanitizer::Level::cloud, "/home/ann");
    const AIContext clean = cloud.sanitize(context);
    // An application is named by its path: the user's name goes with the home folder, at every level.
    EXPECT_EQ(clean.app->displayName, R);
    EXPECT_EQ(clean.app->bundleIdentifier, "~/\u2026/x/run");
    EXPECT_EQ(clean.app->teamIdentifier, "~/team");
    EXPECT_EQ(clean.app->allowedTargets, (std::vector<std::string>{"api.example.com", R}));
    // Scrubbed before its path is cut.
    EXPECT_EQ(clean.app->folderRules, (std::vector<std::string>{"~/\u2026/b/" + R + " read"}));
    EXPECT_EQ(clean.request->target, "~/\u2026/c/key.pem");
    EXPECT_EQ(clean.request->processChain, (std::vector<std::string>{"~/\u2026/z/tool"}));
    EXPECT_EQ(clean.recentActivity.size(), 20u);
    EXPECT_EQ(clean.recentActivity.back().line, "line 19");
    EXPECT_EQ(clean.globalSummary, (std::vector<std::string>{"~/\u2026/q/r"}));
    EXPECT_EQ(clean.userNote, R + " in /home/ann/a/b/c");
    EXPECT_EQ(clean.apps, std::vector<AIContext::AppSummary>{*clean.app});  // every listed application too
    EXPECT_EQ(clean.userPreferences, context.userPreferences);
    const AIContext local = AIContextSanitizer(AIContextSanitizer::Level::local, "/home/ann").sanitize(context);
    EXPECT_EQ(local.app->bundleIdentifier, "~/bin/tools/x/run");
    EXPECT_EQ(local.apps[0].bundleIdentifier, "~/bin/tools/x/run");
    EXPECT_EQ(cloud.sanitizeIdentifier("/home/ann/bin/x"), "~/bin/x");

    EXPECT_EQ(AIContextSanitizer(AIContextSanitizer::Level::local, "/home/ann").sanitize(context).recentActivity.size(), 60u);
    EXPECT_TRUE(AIContextSanitizer(AIContextSanitizer::Level::local, "", 0).sanitize(context).recentActivity.empty());
}

TEST(ContextSanitizerTests, LevelJsonIsKeyedAndPatternsAreSharedAcrossThreads) {
    EXPECT_EQ(encode(AIContextSanitizer::Level::local, JsonChannel::database), Json::parse(R"({"local":{}})"));
    EXPECT_EQ(decode<AIContextSanitizer::Level>(Json::parse(R"({"cloud":{}})"), JsonChannel::database),
              AIContextSanitizer::Level::cloud);
    try {
        decode<AIContextSanitizer::Level>(Json::parse(R"({"cloud":{},"local":{}})"), JsonChannel::database);
        ADD_FAILURE();
    } catch (const DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid number of keys found, expected one."), std::string::npos);
    }
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = AIContextSanitizer::scrub("api_key: abc" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, R);
}

}  // namespace
}  // namespace harrowmet
