// The fake controller's own behaviour, checked with an HTTP client of its own (not the bridge's), so
// that the bridge's tests stand on a controller that answers as the core's does.

#include "Services/ProxyBridge/FakeMihomoController.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "Application/Services/ProxyBridge/ProxyFiles.h"
#include "Services/ProxyBridge/ProxyTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// The rows run in order against one controller, so state carries over: the refresh that expects
// 404 has to come before the rows whose `before` declares the provider, and the second declaration
// puts the bad file in the place of the good one under the same name.
TEST(FakeMihomoControllerTest, AnswersAsTheCoresController) {
    ProxyTempFolder home;
    FakeMihomoController fake(home.path);
    fake.setSecret("s3cret");
    const auto good = home.write("good.yaml", ProxyFiles::providerFileText({"DOMAIN,a.test"}));
    // The flow list is left open, so the file exists but does not parse, which is the 503 case.
    const auto bad = home.write("bad.yaml", "payload: [\n");
    httplib::Client client("127.0.0.1", fake.port());
    const httplib::Headers auth{{"Authorization", "Bearer s3cret"}};
    const httplib::Headers wrong{{"Authorization", "Bearer nope"}};

    const struct {
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::function<void()> before;
        int status;
    } cases[] = {
        {"GET", "/version", auth, {}, 200},
        {"GET", "/version", wrong, {}, 401},
        {"GET", "/version", {}, {}, 401},
        {"PUT", "/providers/rules/harrowmet-block", auth, {}, 404},
        {"PUT", "/providers/rules/harrowmet-block", auth, [&] { fake.declareProvider("harrowmet-block", good); }, 204},
        {"PUT", "/providers/rules/harrowmet-block", auth, [&] { fake.declareProvider("harrowmet-block", bad); }, 503},
        {"PUT", "/providers/rules/harrowmet-block", wrong, {}, 401},
        {"DELETE", "/connections/a%2Fb", auth, {}, 204},
        {"DELETE", "/connections/unknown", auth, {}, 204},
    };
    for (const auto& c : cases) {
        if (c.before) c.before();
        httplib::Result r = c.method == "GET"   ? client.Get(c.path, c.headers)
                            : c.method == "PUT" ? client.Put(c.path, c.headers, "", "text/plain")
                                                : client.Delete(c.path, c.headers);
        // An `ASSERT` and not an `EXPECT`: a result without a response must not be dereferenced on
        // the lines below.
        ASSERT_TRUE(r) << c.method << " " << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
        if (r->status == 401) {
            EXPECT_EQ(r->body, R"({"message":"Unauthorized"})");
        }
    }
    // The id `a/b` has to travel as `a%2Fb` to stay one path segment and is recorded decoded; an
    // id the controller never listed is recorded as well.
    EXPECT_EQ(fake.seen().deletedIds, (std::vector<std::string>{"a/b", "unknown"}));
}

TEST(FakeMihomoControllerTest, RestartDeclaresOnlyProvidersInsideItsHome) {
    ProxyTempFolder root;
    // The home folder is a subfolder of the temporary root, so that `elsewhere` can be its
    // sibling: present on disk, yet outside the home.
    const auto home = root.path / "core";
    std::filesystem::create_directories(home);
    FakeMihomoController fake(home);
    const auto inside = root.write("core/block.yaml", ProxyFiles::providerFileText({}));
    const auto outside = root.write("elsewhere/block.yaml", ProxyFiles::providerFileText({}));
    httplib::Client client("127.0.0.1", fake.port());
    // No secret was set on this controller, so the refresh carries no Authorization header.
    auto refresh = [&](const std::string& name) { return client.Put("/providers/rules/" + name, "", "text/plain")->status; };

    // Four ways to name a file: absolute inside the home, relative inside it, absolute outside,
    // and relative but climbing out. `../elsewhere/block.yaml` taken from `core` is the same
    // existing file as `outside`, so its 404 comes from where the file lies and not from a failed
    // read.
    const auto config = root.write("core/config.yaml", "rule-providers:\n  in:\n    type: file\n    path: '" + inside.string() +
                                                           "'\n  rel:\n    type: file\n    path: ./block.yaml\n  out:\n    type: file\n    path: " +
                                                           outside.string() + "\n  up:\n    type: file\n    path: ../elsewhere/block.yaml\n");
    ASSERT_TRUE(fake.restart(config));
    EXPECT_EQ(refresh("in"), 204);
    EXPECT_EQ(refresh("rel"), 204);
    EXPECT_EQ(refresh("out"), 404);
    EXPECT_EQ(refresh("up"), 404);
    EXPECT_FALSE(fake.restart(root.write("core/broken.yaml", "rules: [\n")));
}

}  // namespace
}  // namespace harrowmet
