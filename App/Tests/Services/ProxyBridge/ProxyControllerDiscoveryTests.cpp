/*
 * Checks the ways the bridge finds a local core: by reading a process's command line, by looking
 * through settings files under a home folder, and by accepting or refusing a controller address.
 * The table tests pass text straight to the parsers and touch neither processes nor the network.
 * The candidates test builds one home folder step by step, so each expectation depends on the
 * files written before it. The process test starts a real child and polls for it, since only that
 * shows that lookup, working folder and command line fit together.
 */
#include "Application/Services/ProxyBridge/ProxyControllerDiscovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Application/Services/ProxyBridge/ControllerEndpoint.h"
#include "Application/Services/ProxyBridge/ProxyYAMLPatcher.h"
#include "Services/ProxyBridge/ProxyTestSupport.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;
using namespace harrowmet::testing;
using namespace ProxyControllerDiscovery;

// Ends every word with a NUL byte, the layout of /proc/<pid>/cmdline. An empty word therefore
// stays visible: {"mihomo", "-d", ""} gives "mihomo\0-d\0\0", which differs from a "-d" with
// nothing after it.
std::string cmd(std::initializer_list<const char*> words) {
    std::string out;
    for (const char* w : words) {
        out += w;
        out += '\0';
    }
    return out;
}

// Relative paths are resolved against the working folder, here /work/dir, and not against the -d
// folder: "-d core -f ../c.yaml" gives /work/c.yaml with home /work/dir/core. Without -d the home
// is the folder of the settings file, so "-f /etc/m/c.yaml" gives /etc/m. The program's name must
// match too, and the file must have a YAML ending: "c.conf" is refused.
TEST(ProxyControllerDiscoveryTest, CommandLineTable) {
    const struct {
        std::string cmdline;
        std::optional<std::string> config;
        std::optional<std::string> home;
    } cases[] = {
        {cmd({"/opt/bin/mihomo", "-d", "/srv/m", "-f", "/srv/m/config.yaml"}), "/srv/m/config.yaml", "/srv/m"},
        {cmd({"mihomo", "-f", "conf.yml"}), "/work/dir/conf.yml", "/work/dir"},
        {cmd({"mihomo", "-d", "core", "-f", "../c.yaml"}), "/work/c.yaml", "/work/dir/core"},
        // The release builds' names and the older name of the same core.
        {cmd({"/usr/bin/mihomo-alpha", "-f", "c.yaml"}), "/work/dir/c.yaml", "/work/dir"},
        {cmd({"./mihomo-linux-amd64", "-f", "/etc/m/c.yaml"}), "/etc/m/c.yaml", "/etc/m"},
        {cmd({"clash-meta", "-f", "c.yaml"}), "/work/dir/c.yaml", "/work/dir"},
        {cmd({"/usr/bin/mihomoctl", "-f", "c.yaml"}), std::nullopt, std::nullopt},
        {cmd({"/usr/bin/clash", "-f", "c.yaml"}), std::nullopt, std::nullopt},
        // Go's flag syntax: one or two dashes, the value after "=" or as the next word.
        {cmd({"mihomo", "-f=/srv/c.yaml"}), "/srv/c.yaml", "/srv"},
        {cmd({"mihomo", "--f", "/srv/c.yaml"}), "/srv/c.yaml", "/srv"},
        {cmd({"mihomo", "--f=c.yaml", "--d=core"}), "/work/dir/c.yaml", "/work/dir/core"},
        {cmd({"mihomo", "-fx", "c.yaml"}), std::nullopt, std::nullopt},
        {cmd({"mihomo", "--", "-f", "c.yaml"}), std::nullopt, std::nullopt},
        // A home folder alone: the core reads its config.yaml.
        {cmd({"mihomo", "-d", "/srv/m"}), "/srv/m/config.yaml", "/srv/m"},
        {cmd({"mihomo", "-d=core"}), "/work/dir/core/config.yaml", "/work/dir/core"},
        {cmd({"mihomo", "-d", ""}), std::nullopt, std::nullopt},
        {cmd({"/usr/bin/mihomo", "-f"}), std::nullopt, std::nullopt},
        {cmd({"/usr/bin/mihomo", "-f", "c.conf"}), std::nullopt, std::nullopt},
        {cmd({"/usr/bin/mihomo", "-f", "/a dir/c.yaml"}), "/a dir/c.yaml", "/a dir"},
        {cmd({"/usr/bin/sleep", "-f", "c.yaml"}), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto core = coreFromCommandLine(c.cmdline, "/work/dir");
        // An assertion that ends the test, because the lines below dereference the expected values
        // once a core was found.
        ASSERT_EQ(core.has_value(), c.config.has_value()) << c.cmdline;
        if (!core) continue;
        EXPECT_EQ(core->config, fs::path(*c.config));
        EXPECT_EQ(core->home, fs::path(*c.home));
    }
}

// One folder is used throughout, and later writes change what earlier lookups would find. The
// order of the steps matters: the unmarked state has to be checked before the marker is written.
TEST(ProxyControllerDiscoveryTest, CandidatesIntegrationsAndSecrets) {
    ProxyTempFolder home;
    // Two traps in one file: the indented secret belongs to some other block and must be passed
    // over though it comes first, and the real one is wrapped in two layers of quotes, both of
    // which have to go.
    home.write("mihomo/config.yaml", "external-controller: 127.0.0.1:9090\n  secret: indented\nsecret: \"'s3cret'\"\n");
    home.write("mihomo/extra.yml", "secret: nope\n");  // no external-controller word
    home.write("mihomo/notes.txt", "x");
    const auto candidates = candidateConfigs(home.path);
    ASSERT_EQ(candidates.size(), 4u);
    // The first two places are listed although neither file exists yet, so a caller has to cope
    // with candidates it can't open.
    EXPECT_EQ(candidates[0], home.path / ".config/mihomo/config.yaml");
    EXPECT_EQ(candidates[1], home.path / ".config/clash/config.yaml");
    EXPECT_EQ(discoverSecret(home.path), "s3cret");

    // This file stands earlier in the candidate order than mihomo/config.yaml, so its secret wins.
    // The empty '' doesn't count as a secret; the search goes on to the next line and gives
    // "first".
    home.write(".config/clash/config.yaml", "external-controller: :9090\nsecret: ''\nsecret: first\n");
    EXPECT_EQ(discoverSecret(home.path), "first");

    EXPECT_EQ(integratedConfigURL(home.path), std::nullopt);
    // The marker inside the text is what makes a file count as integrated; the rule before it is
    // arbitrary.
    const std::string marked = std::string("rules:\n  - X  ") + std::string(ProxyYAMLPatcher::marker) + "\n";
    const fs::path target = home.write("mihomo/config.yaml", marked);
    fs::create_directories(home.path / ".config/mihomo");
    fs::create_symlink(target, home.path / ".config/mihomo/config.yaml");
    // The single lookup gives the path as it was found, here the link and not its target.
    EXPECT_EQ(integratedConfigURL(home.path), home.path / ".config/mihomo/config.yaml");
    const fs::path running = home.write("srv/running.yaml", marked);
    const fs::path plain = home.write("srv/plain.yaml", "rules: []\n");
    // The list gives resolved paths instead, and the link and its target appear as one entry. The
    // running core's file is added after it when it bears the marker; plain.yaml has none and is
    // left out below.
    EXPECT_EQ(integratedConfigURLs(home.path, running), (std::vector<fs::path>{target, running}));
    EXPECT_EQ(integratedConfigURLs(home.path, plain), (std::vector<fs::path>{target}));
}

TEST(ProxyControllerDiscoveryTest, FindsARunningCoreOfThisUserThroughProc) {
    ProxyTempFolder folder;
    const fs::path bin = folder.path / "bin";
    fs::create_directories(bin);
    const fs::path core = folder.path / "core";
    fs::create_directories(core);
    // A stand-in process whose command line reads "<tmp>/bin/mihomo -d <core> -f config.yaml".
    const std::string program = (bin / "mihomo").string();
    // The child has the test's own command line until execv succeeds, which is why the parent has
    // to poll.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The relative "config.yaml" can only resolve to the core folder if the child's working
        // folder is that folder. On failure _exit leaves at once, without running the rest of the
        // test in the child.
        if (::chdir(core.c_str()) != 0) ::_exit(127);
        // The shell runs under a borrowed argv[0]; no file bin/mihomo is ever made. Words after
        // the -c script are mere parameters to the shell. The trailing ":" keeps the shell alive
        // as the parent of sleep; with sleep as the last command some shells would exec it and
        // lose this command line.
        const char* argv[] = {program.c_str(), "-c", "sleep 30; :", "-d", core.c_str(), "-f", "config.yaml", nullptr};
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    std::optional<RunningCore> found;
    // At most 200 tries 10 ms apart, so about two seconds of waiting before the test gives up.
    for (int i = 0; i < 200 && !found; ++i) {
        found = runningCore();
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Asserted only after the child is killed and reaped, since a failed assertion returns from
    // the test immediately.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pid, child);
    EXPECT_EQ(found->config, core / "config.yaml");
    EXPECT_EQ(found->home, core);
}

TEST(ControllerEndpointTest, OnlyLoopbackControllersWithAStrictGrammar) {
    const struct {
        const char* text;
        std::optional<std::string> base;
    } cases[] = {
        {"127.0.0.1:9090", "http://127.0.0.1:9090/"},
        {"127.4.5.6:+9090", "http://127.4.5.6:9090/"},
        {"0.0.0.0:9090", "http://127.0.0.1:9090/"},
        {"LocalHost:9090", "http://localhost:9090/"},
        {"[::1]:9090", "http://[::1]:9090/"},
        {"[0:0::1]:9090", "http://[::1]:9090/"},
        {"[::ffff:127.0.0.1]:9090", std::nullopt},
        {"192.168.1.2:9090", std::nullopt},
        {"example.com:9090", std::nullopt},
        {"127.0.0.1.evil.test:9090", std::nullopt},
        {"127.0.0.1@evil.test:9090", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:-9090", std::nullopt},
        {"127.0.0.1:70000", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {":9090", std::nullopt},
        {"[::1%lo]:9090", std::nullopt},
        {"127.0.0.01:9090", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto e = ControllerEndpoint::parse(c.text);
        EXPECT_EQ(e ? std::optional<std::string>(e->baseURL()) : std::nullopt, c.base) << c.text;
    }
    for (const char* good : {"[::1]:9090", "127.0.0.1:+9090", "a:0", "h:-0"}) EXPECT_TRUE(hasEndpointForm(good)) << good;
    for (const char* bad : {"localhost", ":9090", "127.0.0.1:", "127.0.0.1:70000"}) EXPECT_FALSE(hasEndpointForm(bad)) << bad;
}

}  // namespace
}  // namespace harrowmet
