/*
 * Tests the two directions of ProtectionPresets: apply turns a preset and a policy into a new
 * policy, and mode classifies a policy back into a mode. Small builders make the input policies
 * from shared constants, and starts() supplies varied starting points to the tests that loop over
 * all presets. Later tests pin exact results for single presets and for hand-made policies.
 * Template rules get fresh identifiers on each application, so file sections that contain them are
 * compared by shape or configuration, while untouched sections are compared with plain equality.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "File/CodingTestSupport.h"
#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/PortMatcher.h"
#include "FirewallCore/Presets/ProtectionPresets.h"

namespace harrowmet {
namespace preset_tests {

using testing::uuid;
using Mode = ProtectionMode;
using Preset = ProtectionPreset;
using Section = PolicySection;
using Child = ChildProcessPolicy;

const AppIdentity app{"com.example.app", std::string("TEAM123456")};
// Must stay above presets, which is built from it: constants in one source file are initialised in
// order of definition. The rule paths in the tests start with this home folder so that they can
// coincide with template places.
const FileAccessTemplates templates{FilePath("/Users/alice")};
const ProtectionPresets presets{templates};

// The same n yields an equal rule on every call, so a start policy and its expected result can be
// built separately and still compare equal. The argument is promoted to int in to_string, so 3
// gives "host3".
NetworkRule netRule(unsigned char n) {
    return NetworkRule(uuid(n), HostMatcher::keyword("host" + std::to_string(n)), PortMatcher::any(),
                       NetworkProtocol::any, NetworkDirection::any);
}

// Here n only sets the identifier. Path and subpaths decide whether a rule coincides with a
// template rule, so two rules with different n can still occupy the same place.
FileRule fileRule(unsigned char n, const char* path, bool subpaths, FileAccessGrant grant,
                  std::optional<std::string> note = std::nullopt) {
    return FileRule(uuid(n), FilePath(path), subpaths, grant, std::move(note));
}

// Called with a mode alone, this gives empty lists and both include flags on, which is also what a
// preset creates when the policy had no network section of its own.
AppNetworkPolicy ownNetwork(NetworkMode mode, std::vector<NetworkRule> white = {}, std::vector<NetworkRule> black = {},
                            bool includesWhite = true, bool includesBlack = true) {
    return AppNetworkPolicy::own(
        OwnNetworkPolicy(mode, std::move(white), std::move(black), includesWhite, includesBlack));
}

// A nullopt grant means an own section without a default grant, which is classified differently
// from any actual grant.
AppFilePolicy ownFile(std::optional<FileAccessGrant> grant, std::vector<FileRule> rules, bool includesGlobal) {
    return AppFilePolicy::own(OwnFilePolicy(grant, std::move(rules), includesGlobal));
}

AppPolicy policy(AppNetworkPolicy network, AppFilePolicy file, AppChildProcessPolicy child) {
    return AppPolicy(app, std::move(network), std::move(file), child);
}

/// What a file section does, in order, without the fresh identifiers of template rules: its
/// default grant, whether global rules are included and the rule configurations with their notes.
using FileShape =
    std::optional<std::tuple<std::optional<FileAccessGrant>, bool,
                             std::vector<std::pair<FileRule::Configuration, std::optional<std::string>>>>>;

// A section that follows the global policy gives nullopt, while an own section without rules gives
// a tuple with an empty vector, so the two never compare equal. Rule order counts, because the
// vectors are compared element by element.
FileShape shape(const AppFilePolicy& file) {
    const OwnFilePolicy* own = file.ownPolicy();
    if (!own) return std::nullopt;
    std::vector<std::pair<FileRule::Configuration, std::optional<std::string>>> rules;
    for (const FileRule& r : own->rules) rules.emplace_back(r.configuration(), r.note);
    return std::make_tuple(own->defaultGrant, own->includesGlobalRules, std::move(rules));
}

/// Equal up to the identifiers of rules that a template produced afresh.
void expectSamePolicy(const AppPolicy& a, const AppPolicy& b, const std::string& context = {}) {
    // Only the file section goes through shape(). The network section can be compared directly
    // because presets carry the user's lists over instead of building rules from a template.
    EXPECT_EQ(a.app(), b.app()) << context;
    EXPECT_EQ(a.network, b.network) << context;
    EXPECT_EQ(shape(a.file), shape(b.file)) << context;
    EXPECT_EQ(a.childProcess, b.childProcess) << context;
}

// Each call produces the template anew, so its rules should be matched by configuration and not by
// identifier.
OwnFilePolicy standardTemplate() { return templates.standard(); }

/// Starting points that exercise every branch of applying: every section following the global
/// policy, own lists with both include flags off, own file rules of the user's, a stricter own child
/// policy, and a policy already fully isolated.
struct Start {
    // More than a label for failure messages: the first test compares it with "alreadyIsolated" to
    // choose the expected mode, so renaming that entry changes what is expected.
    const char* name;
    AppPolicy policy;
};

// Every call builds the list again, and the last entry runs apply, so its template rules may carry
// other identifiers next time. Tests therefore compare a result with the start object it came
// from, not with one from a second call.
std::vector<Start> starts() {
    return {
        {"followsGlobal", AppPolicy::followGlobal(app)},
        {"ownNetworkListsFlagsOff",
         policy(ownNetwork(NetworkMode::allowListOnly, {netRule(1)}, {netRule(2)}, false, false),
                AppFilePolicy::followGlobal(), AppChildProcessPolicy::followGlobal())},
        {"ownFileWithoutRules", policy(AppNetworkPolicy::followGlobal(), ownFile(FileAccessGrant::readOnly, {}, false),
                                       AppChildProcessPolicy::own(Child::ask))},
        {"ownFileWithUserRule",
         policy(ownNetwork(NetworkMode::askOnNewAddress, {}, {netRule(3)}, true, false),
                ownFile(FileAccessGrant::fullAccess,
                        {fileRule(10, "/Users/alice/Projects", true, FileAccessGrant::readWrite, "mine")}, true),
                AppChildProcessPolicy::own(Child::independent))},
        {"alreadyIsolated", presets.apply(Preset::fullIsolation, AppPolicy::followGlobal(app))},
    };
}

/// The mode of the same name as the preset.
Mode modeNamed(Preset preset) { return *protectionModeFromRawValue(rawValue(preset)); }

// The pointer is tested first because it is null for a section that follows the global policy.
// Rules left by a template count as well: "alreadyIsolated" holds the isolated template's rules,
// so relaxed is expected to end as custom there too.
bool hasOwnFileRules(const AppPolicy& p) { return p.file.ownPolicy() && !p.file.ownPolicy()->rules.empty(); }

// ---- applying and classifying back -------------------------------------------------------------

TEST(ProtectionPresets, ApplyingThenClassifyingGivesThePresetBack) {
    // Five starts times five presets give 25 combinations, each applied, classified and applied a
    // second time.
    for (const Start& start : starts()) {
        for (Preset preset : protectionPresetAllCases) {
            const std::string context = std::string(start.name) + " / " + std::string(rawValue(preset));
            const AppPolicy result = presets.apply(preset, start.policy);
            EXPECT_EQ(result.app(), app) << context;

            // Each case below overwrites this value. The switch has no default, which lets a
            // compiler that warns about unhandled enumerators point out a new preset.
            Mode expected = Mode::followGlobal;
            switch (preset) {
                case Preset::followGlobal: expected = Mode::followGlobal; break;
                case Preset::standard: expected = Mode::standard; break;
                case Preset::fullIsolation: expected = Mode::fullIsolation; break;
                // Relaxed has no file rules; the user's own rules survive and make the result custom.
                case Preset::relaxed: expected = hasOwnFileRules(start.policy) ? Mode::custom : Mode::relaxed; break;
                // Only the network changes, so a policy already isolated otherwise stays isolated.
                case Preset::noNetwork:
                    // Of the starts, only this one has a noAccess default, global file rules
                    // excluded and a blocked child policy. "ownFileWithoutRules" excludes global
                    // rules too, but its readOnly default and its ask child policy make it
                    // noNetwork.
                    expected = std::string(start.name) == "alreadyIsolated" ? Mode::fullIsolation : Mode::noNetwork;
                    break;
            }
            EXPECT_EQ(presets.mode(result), expected) << context;
            // Applying again changes nothing but the fresh identifiers of template rules.
            expectSamePolicy(presets.apply(preset, result), result, context + " twice");
        }
    }
}

TEST(ProtectionPresets, ApplyingSectionBySectionBuildsThePresetUp) {
    // Each inner set is one step, and the steps run in sequence. The second order begins with the
    // child section and takes the other two together, so the result may depend neither on order
    // nor on grouping.
    const std::vector<std::set<Section>> orders[] = {
        {{Section::network}, {Section::file}, {Section::childProcess}},
        {{Section::childProcess}, {Section::file, Section::network}},
    };
    for (Preset preset : protectionPresetAllCases) {
        for (const auto& steps : orders) {
            AppPolicy p = AppPolicy::followGlobal(app);
            // The result of one step is the input of the next. For noNetwork the file and child
            // steps change nothing, since that preset affects the network alone.
            for (const auto& sections : steps) p = presets.apply(preset, sections, p);
            expectSamePolicy(p, presets.apply(preset, AppPolicy::followGlobal(app)), std::string(rawValue(preset)));
            // Starting from the global policy there are no user rules to turn the result into
            // custom, so each preset must classify as its namesake. modeNamed dereferences its
            // lookup, which requires every preset name to be a mode name too.
            EXPECT_EQ(presets.mode(p), modeNamed(preset)) << rawValue(preset);
        }
    }
}

TEST(ProtectionPresets, ApplyingToSomeSectionsTakesExactlyThoseFromTheFullResult) {
    // All 2^3 = 8 subsets of the three sections. The empty set must give the start policy back,
    // and a further section would double the list.
    const std::set<Section> subsets[] = {
        {},
        {Section::network},
        {Section::file},
        {Section::childProcess},
        {Section::network, Section::file},
        {Section::network, Section::childProcess},
        {Section::file, Section::childProcess},
        {Section::network, Section::file, Section::childProcess},
    };
    for (const Start& start : starts()) {
        for (Preset preset : protectionPresetAllCases) {
            // The reference result: each requested section must match this one, and each section
            // left out must match the start.
            const AppPolicy full = presets.apply(preset, start.policy);
            for (const auto& sections : subsets) {
                const std::string context = std::string(start.name) + " / " + std::string(rawValue(preset)) + " / " +
                                            std::to_string(sections.size()) + " sections";
                const AppPolicy partial = presets.apply(preset, sections, start.policy);
                EXPECT_EQ(partial.app(), app) << context;
                EXPECT_EQ(partial.network, sections.count(Section::network) ? full.network : start.policy.network)
                    << context;
                // full and partial come from two separate applications, each with its own fresh
                // template identifiers, so only the shapes can agree.
                EXPECT_EQ(shape(partial.file), shape(sections.count(Section::file) ? full.file : start.policy.file))
                    << context;
                EXPECT_EQ(partial.childProcess,
                          sections.count(Section::childProcess) ? full.childProcess : start.policy.childProcess)
                    << context;
            }
            // Sections the preset does not affect come back unchanged even when asked for.
            std::set<Section> unaffected;
            // Collects something for noNetwork only, namely file and childProcess. The other
            // presets affect all three sections and skip the check. Plain equality works here
            // because no template rule is produced.
            for (Section s : policySectionAllCases)
                if (!affectedSections(preset).count(s)) unaffected.insert(s);
            if (!unaffected.empty()) {
                EXPECT_EQ(presets.apply(preset, unaffected, start.policy), start.policy);
            }
        }
    }
}

// ---- what each preset sets -----------------------------------------------------------------------

TEST(ProtectionPresets, FollowGlobalClearsEverySection) {
    for (const Start& start : starts()) {
        // Full equality holds because no own section is left: lists, file rules and child policies
        // of the start are all dropped, so no fresh identifiers remain.
        EXPECT_EQ(presets.apply(Preset::followGlobal, start.policy), AppPolicy::followGlobal(app)) << start.name;
    }
}

TEST(ProtectionPresets, StandardOnAPolicyFollowingGlobal) {
    const AppPolicy result = presets.apply(Preset::standard, AppPolicy::followGlobal(app));
    // There was no own network section to take lists or flags from, so the lists are empty and
    // both include flags are on.
    EXPECT_EQ(result.network, ownNetwork(NetworkMode::askOnNewAddress, {}, {}, true, true));
    ASSERT_TRUE(result.file.ownPolicy());
    EXPECT_TRUE(result.file.ownPolicy()->hasSameConfiguration(standardTemplate()));
    // The check above compares the template with itself and would still pass if the template lost
    // a rule; the literal count would not.
    EXPECT_EQ(result.file.ownPolicy()->rules.size(), 9u);
    EXPECT_EQ(result.childProcess, AppChildProcessPolicy::own(Child::followParent));
    EXPECT_EQ(presets.mode(result), Mode::standard);
}

TEST(ProtectionPresets, RelaxedKeepsTheListsAndTurnsBothIncludeFlagsOn) {
    // Mode, both flags and the child policy all differ from what relaxed sets, so each of them has
    // to change for the test to pass.
    const AppPolicy start =
        policy(ownNetwork(NetworkMode::blockAll, {netRule(1), netRule(2)}, {netRule(3)}, false, false),
               AppFilePolicy::followGlobal(), AppChildProcessPolicy::own(Child::block));
    const AppPolicy result = presets.apply(Preset::relaxed, start);
    // The lists survive while the flags go from false to true. noNetwork and fullIsolation differ
    // here: they keep the flags of an existing own network section.
    EXPECT_EQ(result.network,
              ownNetwork(NetworkMode::allowByDefault, {netRule(1), netRule(2)}, {netRule(3)}, true, true));
    // The start had no own file rules, so the broad template arrives without any, and that is what
    // lets the result classify as relaxed.
    EXPECT_EQ(shape(result.file), shape(AppFilePolicy::own(templates.broad())));
    EXPECT_EQ(result.childProcess, AppChildProcessPolicy::own(Child::followParent));
    EXPECT_EQ(presets.mode(result), Mode::relaxed);
}

TEST(ProtectionPresets, RelaxedKeepsAUserFileRuleAndIsThenCustom) {
    const FileRule mine = fileRule(7, "/Users/alice/Projects", false, FileAccessGrant::readOnly, "keep");
    const AppPolicy start = policy(AppNetworkPolicy::followGlobal(), ownFile(FileAccessGrant::noAccess, {mine}, false),
                                   AppChildProcessPolicy::followGlobal());
    const AppPolicy result = presets.apply(Preset::relaxed, start);
    // The template's default grant and include flag replace the current ones.
    EXPECT_EQ(result.file, ownFile(FileAccessGrant::fullAccess, {mine}, true));
    // The surviving rule alone decides this: relaxed requires an empty rule list, whereas standard
    // tolerates additional rules.
    EXPECT_EQ(presets.mode(result), Mode::custom);
}

TEST(ProtectionPresets, StandardMergesOnlyWithItsOwnTemplateRules) {
    // Each rule probes one condition of coinciding with a template rule. sshAsk and awsNoAccess
    // share path and reach with one and are replaced despite their grants. sshExact has another
    // reach and sshOtherCase another spelling, so both stay, as paths are compared
    // case-sensitively.
    const FileRule sshAsk = fileRule(1, "/Users/alice/.ssh", true, FileAccessGrant::ask, "seeded");
    const FileRule awsNoAccess = fileRule(2, "/Users/alice/.aws", true, FileAccessGrant::noAccess);
    const FileRule sshExact = fileRule(3, "/Users/alice/.ssh", false, FileAccessGrant::readOnly);
    const FileRule documents = fileRule(4, "/Users/alice/Documents", true, FileAccessGrant::askExceptExecute, "user");
    const FileRule sshOtherCase = fileRule(5, "/Users/alice/.SSH", true, FileAccessGrant::noAccess);
    const FileRule documentsAgain = fileRule(6, "/Users/alice/Documents", true, FileAccessGrant::readOnly);
    // Replaced and surviving rules are interleaved, so the test also notices if the survivors
    // change their relative order. The missing default grant and the false include flag must both
    // be overwritten by the template.
    const AppPolicy start =
        policy(AppNetworkPolicy::followGlobal(),
               ownFile(std::nullopt, {sshAsk, documents, awsNoAccess, sshExact, sshOtherCase, documentsAgain}, false),
               AppChildProcessPolicy::followGlobal());
    const AppPolicy result = presets.apply(Preset::standard, start);
    const OwnFilePolicy* file = result.file.ownPolicy();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->defaultGrant, FileAccessGrant::fullAccess);
    EXPECT_TRUE(file->includesGlobalRules);
    // The template's nine rules first, in order, then the user's rules that coincide with none of
    // them in place and reach, in their order and with their identifiers and notes. The .ssh and
    // .aws subtree rules are replaced (grants are not compared), never doubled; Documents is only a
    // strict template place, so standard keeps it, and a second user rule on the same place stays.
    ASSERT_EQ(file->rules.size(), 13u);
    // Nine template rules plus six user rules minus the two replaced make 13, so the survivors sit
    // at indexes 9 to 12. The size assertion above keeps those indexes in range.
    const std::vector<FileRule> tmpl = standardTemplate().rules;
    // Only configurations are compared, since the template's identifiers are new on each call. The
    // user's rules below are compared whole, because they must come through unaltered.
    for (std::size_t i = 0; i < tmpl.size(); ++i) EXPECT_EQ(file->rules[i].configuration(), tmpl[i].configuration());
    EXPECT_EQ(file->rules[9], documents);
    EXPECT_EQ(file->rules[10], sshExact);
    EXPECT_EQ(file->rules[11], sshOtherCase);
    EXPECT_EQ(file->rules[12], documentsAgain);
    EXPECT_EQ(presets.mode(result), Mode::standard);
}

TEST(ProtectionPresets, NoNetworkBlocksAndKeepsEverythingElse) {
    // The network member is the expected section after applying. File and child policy need no
    // expected value, as they are compared with the start itself.
    struct Case {
        const char* name;
        AppPolicy start;
        AppNetworkPolicy network;
    };
    // The first case shows that an existing section changes only its mode, keeping even the mixed
    // flags true and false. The second has nothing to keep and gets empty lists with both flags
    // on.
    const Case cases[] = {
        {"own lists and flags kept",
         policy(ownNetwork(NetworkMode::allowByDefault, {netRule(1)}, {netRule(2)}, true, false),
                AppFilePolicy::followGlobal(), AppChildProcessPolicy::followGlobal()),
         ownNetwork(NetworkMode::blockAll, {netRule(1)}, {netRule(2)}, true, false)},
        {"following global",
         policy(AppNetworkPolicy::followGlobal(),
                ownFile(FileAccessGrant::readOnly, {fileRule(9, "/tmp", true, FileAccessGrant::ask)}, false),
                AppChildProcessPolicy::own(Child::independent)),
         ownNetwork(NetworkMode::blockAll, {}, {}, true, true)},
    };
    for (const Case& c : cases) {
        const AppPolicy result = presets.apply(Preset::noNetwork, c.start);
        EXPECT_EQ(result.network, c.network) << c.name;
        // Plain equality, identifiers included, is right here: noNetwork must hand back the very
        // same user rules, not equivalent ones.
        EXPECT_EQ(result.file, c.start.file) << c.name;
        EXPECT_EQ(result.childProcess, c.start.childProcess) << c.name;
        EXPECT_EQ(presets.mode(result), Mode::noNetwork) << c.name;
    }
}

TEST(ProtectionPresets, FullIsolationReplacesEveryFileRule) {
    // The second file rule sits in the app's own folder under .cache, the kind of place the
    // isolated template grants itself. It must still be dropped, because isolation does not merge
    // with user rules.
    const AppPolicy start =
        policy(ownNetwork(NetworkMode::askOnNewAddress, {netRule(1)}, {}, false, true),
               ownFile(FileAccessGrant::fullAccess,
                       {fileRule(1, "/Users/alice/Projects", true, FileAccessGrant::fullAccess),
                        fileRule(2, "/Users/alice/.cache/com.example.app", true, FileAccessGrant::fullAccess)},
                       true),
               AppChildProcessPolicy::own(Child::independent));
    const AppPolicy result = presets.apply(Preset::fullIsolation, start);
    // Only the mode changes. The kept whitelist rule and the mixed flags do not prevent the result
    // from classifying as isolated, since mode ignores lists and flags when the network is
    // blocked.
    EXPECT_EQ(result.network, ownNetwork(NetworkMode::blockAll, {netRule(1)}, {}, false, true));
    EXPECT_EQ(shape(result.file), shape(AppFilePolicy::own(templates.isolated(app))));
    const OwnFilePolicy* file = result.file.ownPolicy();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->rules.size(), 5u);  // four XDG folders and the Flatpak folder
    EXPECT_EQ(file->defaultGrant, FileAccessGrant::noAccess);
    EXPECT_FALSE(file->includesGlobalRules);
    // Shows that the user's rule for the cache folder was not kept under its old identifier in
    // place of the template's rule.
    for (const FileRule& r : file->rules) EXPECT_NE(r.id, uuid(2));
    EXPECT_EQ(result.childProcess, AppChildProcessPolicy::own(Child::block));
    EXPECT_EQ(presets.mode(result), Mode::fullIsolation);
}

TEST(ProtectionPresets, FullIsolationOfAnOddBundleIdentifierGrantsNothingOutsideItsPlaces) {
    // The identifier comes from outside; one that names no single folder gets no place at all, and
    // isolation still holds.
    for (const char* bundle : {"..", ".", "../..", "a/../../..", "/", "a/b", ""}) {
        // Each string fails to be a single folder name in its own way: it is empty, is "." or
        // "..", or contains a slash, as "a/b" does.
        const AppPolicy result = presets.apply(Preset::fullIsolation, AppPolicy::followGlobal(AppIdentity(bundle)));
        const OwnFilePolicy* file = result.file.ownPolicy();
        ASSERT_TRUE(file) << bundle;
        // No rules combined with the noAccess default leaves the app without any file grant of its
        // own.
        EXPECT_TRUE(file->rules.empty()) << bundle;
        // The mode does not depend on the rules: a blocked network, a noAccess default, excluded
        // global rules and a blocked child policy are enough.
        EXPECT_EQ(presets.mode(result), Mode::fullIsolation) << bundle;
    }
}

// ---- classification ------------------------------------------------------------------------------

TEST(ProtectionPresets, ClassifiesPoliciesTheUserShapedByHand) {
    const AppFilePolicy standardFile = AppFilePolicy::own(standardTemplate());
    // The variants that follow each start from a fresh standard template and change one thing, so
    // every table row that uses them isolates a single criterion.
    OwnFilePolicy standardPlusOne = standardTemplate();
    standardPlusOne.rules.push_back(fileRule(40, "/Users/alice/Projects", true, FileAccessGrant::readOnly));
    OwnFilePolicy standardOneNoAccess = standardTemplate();
    // Classification compares grants, unlike merging, which looks at place and reach only. The new
    // grant has to differ from the template's grant for this rule, or the row would come out as
    // standard.
    standardOneNoAccess.rules[2].grant = FileAccessGrant::noAccess;
    OwnFilePolicy standardWithoutDefault = standardTemplate();
    // Clears the optional, so the section has no default grant at all, which is not the same as a
    // default of noAccess.
    standardWithoutDefault.defaultGrant.reset();
    OwnFilePolicy standardExcludingGlobal = standardTemplate();
    standardExcludingGlobal.includesGlobalRules = false;
    OwnFilePolicy standardFiveRules = standardTemplate();
    // Removes the last template rule and leaves eight of the nine; a single missing rule is enough
    // to lose standard.
    standardFiveRules.rules.pop_back();
    // Has no rules because classification needs only the default grant and the include flag from
    // the file section.
    const auto isolatedShape = ownFile(FileAccessGrant::noAccess, {}, false);
    const auto followParent = AppChildProcessPolicy::own(Child::followParent);
    const auto block = AppChildProcessPolicy::own(Child::block);
    const auto askNet = ownNetwork(NetworkMode::askOnNewAddress);
    const auto allowNet = ownNetwork(NetworkMode::allowByDefault);
    const auto blockNet = ownNetwork(NetworkMode::blockAll);

    struct Case {
        const char* name;
        AppPolicy policy;
        Mode mode;
    };
    // The network mode splits the rows first. A blocked network yields fullIsolation or noNetwork
    // and never custom; askOnNewAddress yields standard or custom; allowByDefault yields relaxed
    // or custom. A policy with allowListOnly, or with a followed network beside any own section,
    // is custom, and only a policy without own sections is followGlobal.
    const Case cases[] = {
        // Blocked network: the file default, the include flag and the child policy decide.
        {"isolation shape, lists, flags and rules ignored",
         policy(ownNetwork(NetworkMode::blockAll, {netRule(1)}, {netRule(2)}, false, false),
                ownFile(FileAccessGrant::noAccess, {fileRule(1, "/x", true, FileAccessGrant::fullAccess)}, false),
                block),
         Mode::fullIsolation},
        {"global file rules included", policy(blockNet, ownFile(FileAccessGrant::noAccess, {}, true), block),
         Mode::noNetwork},
        {"no default grant", policy(blockNet, ownFile(std::nullopt, {}, false), block), Mode::noNetwork},
        {"default readOnly", policy(blockNet, ownFile(FileAccessGrant::readOnly, {}, false), block), Mode::noNetwork},
        {"file follows global", policy(blockNet, AppFilePolicy::followGlobal(), block), Mode::noNetwork},
        {"child followParent", policy(blockNet, isolatedShape, followParent), Mode::noNetwork},
        {"child follows global", policy(blockNet, isolatedShape, AppChildProcessPolicy::followGlobal()),
         Mode::noNetwork},
        {"blocked network alone",
         policy(blockNet, AppFilePolicy::followGlobal(), AppChildProcessPolicy::followGlobal()), Mode::noNetwork},
        // Standard: the template's rules are required, more are allowed, the lists do not count.
        {"standard", policy(askNet, standardFile, followParent), Mode::standard},
        {"standard with a user rule", policy(askNet, AppFilePolicy::own(standardPlusOne), followParent),
         Mode::standard},
        {"standard with lists",
         policy(ownNetwork(NetworkMode::askOnNewAddress, {netRule(1)}, {netRule(2)}), standardFile, followParent),
         Mode::standard},
        {"standard with one rule noAccess", policy(askNet, AppFilePolicy::own(standardOneNoAccess), followParent),
         Mode::custom},
        {"standard with a rule missing", policy(askNet, AppFilePolicy::own(standardFiveRules), followParent),
         Mode::custom},
        {"standard without default grant", policy(askNet, AppFilePolicy::own(standardWithoutDefault), followParent),
         Mode::custom},
        {"standard excluding global rules", policy(askNet, AppFilePolicy::own(standardExcludingGlobal), followParent),
         Mode::custom},
        {"standard, global whitelist excluded",
         policy(ownNetwork(NetworkMode::askOnNewAddress, {}, {}, false, true), standardFile, followParent),
         Mode::custom},
        {"standard, global blacklist excluded",
         policy(ownNetwork(NetworkMode::askOnNewAddress, {}, {}, true, false), standardFile, followParent),
         Mode::custom},
        {"standard, child ask", policy(askNet, standardFile, AppChildProcessPolicy::own(Child::ask)), Mode::custom},
        {"standard, child follows global", policy(askNet, standardFile, AppChildProcessPolicy::followGlobal()),
         Mode::custom},
        {"standard, strict file", policy(askNet, AppFilePolicy::own(templates.strict(app)), followParent), Mode::custom},
        {"ask mode, broad file", policy(askNet, AppFilePolicy::own(templates.broad()), followParent), Mode::custom},
        // Relaxed: the broad template exactly, no rules at all.
        {"relaxed", policy(allowNet, AppFilePolicy::own(templates.broad()), followParent), Mode::relaxed},
        {"relaxed with lists",
         policy(ownNetwork(NetworkMode::allowByDefault, {netRule(1)}, {}), AppFilePolicy::own(templates.broad()),
                followParent),
         Mode::relaxed},
        {"relaxed with a rule",
         policy(
             allowNet,
             ownFile(FileAccessGrant::fullAccess, {fileRule(1, "/Users/alice/x", false, FileAccessGrant::ask)}, true),
             followParent),
         Mode::custom},
        {"allow mode, standard file", policy(allowNet, standardFile, followParent), Mode::custom},
        {"relaxed, child independent",
         policy(allowNet, AppFilePolicy::own(templates.broad()), AppChildProcessPolicy::own(Child::independent)),
         Mode::custom},
        // Anything else is the user's own mix.
        {"network follows global, own file", policy(AppNetworkPolicy::followGlobal(), standardFile, followParent),
         Mode::custom},
        {"allow-list-only network", policy(ownNetwork(NetworkMode::allowListOnly), standardFile, followParent),
         Mode::custom},
        {"only the child section own", policy(AppNetworkPolicy::followGlobal(), AppFilePolicy::followGlobal(), block),
         Mode::custom},
        {"everything follows global", AppPolicy::followGlobal(app), Mode::followGlobal},
    };
    // EXPECT lets the loop continue after a mismatch, so one run reports every wrong row by name.
    for (const Case& c : cases) EXPECT_EQ(presets.mode(c.policy), c.mode) << c.name;
}

TEST(ProtectionPresets, NoNetworkOnAnIsolatedPolicyStaysIsolated) {
    const AppPolicy isolated = presets.apply(Preset::fullIsolation, AppPolicy::followGlobal(app));
    const AppPolicy result = presets.apply(Preset::noNetwork, isolated);
    // Strict equality proves that the file rules were not rebuilt, since a new application of the
    // template would give them other identifiers. The network was already blocked, so its section
    // does not change either.
    EXPECT_EQ(result, isolated);
    EXPECT_EQ(presets.mode(result), Mode::fullIsolation);
}

TEST(ProtectionPresets, EqualityAndHashingFollowTheTemplates) {
    // The trailing slash must make no difference: both spellings denote the same home folder and
    // therefore the same templates.
    const ProtectionPresets same{FileAccessTemplates(FilePath("/Users/alice/"))};
    const ProtectionPresets other{FileAccessTemplates(FilePath("/Users/bob"))};
    EXPECT_EQ(presets, same);
    EXPECT_NE(presets, other);
    EXPECT_EQ(presets.fileTemplates(), templates);
    // Three insertions leave two elements, which requires equal objects to hash alike as well as
    // to compare equal.
    const std::unordered_set<ProtectionPresets> set{presets, same, other};
    EXPECT_EQ(set.size(), 2u);
    // The templates decide the places: under bob, alice's standard is no template of his.
    EXPECT_EQ(other.mode(presets.apply(Preset::standard, AppPolicy::followGlobal(app))), Mode::custom);
}

}  // namespace preset_tests
}  // namespace harrowmet
