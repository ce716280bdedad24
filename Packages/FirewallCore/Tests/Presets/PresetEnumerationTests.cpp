/*
 * Pins the names, order, JSON coding and preset mappings of the preset, mode, section and
 * new-app-behaviour enumerations to literals written out here. Two function templates walk an
 * allCases array beside a list of names: one checks raw values, the other checks JSON. The first
 * test passes the same lists to both, so a renamed, moved, added or removed case shows up there.
 * The remaining tests compare the mapping functions with expected results for each case.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "File/CodingTestSupport.h"
#include "FirewallCore/Presets/NewAppDefaultBehavior.h"
#include "FirewallCore/Presets/PolicySection.h"
#include "FirewallCore/Presets/ProtectionMode.h"
#include "FirewallCore/Presets/ProtectionPreset.h"

namespace harrowmet {
namespace {

using testing::decodeFailure;

// Every case's name is its raw value and its JSON form; names compare case-sensitively.
template <class E, std::size_t N, class FromRaw>
void expectNamedCases(const std::array<E, N>& allCases, const std::vector<std::string>& names, FromRaw fromRaw) {
    // The loop reads names[i] for each of the N cases, so a length mismatch ends this helper
    // before any index can run past the vector.
    ASSERT_EQ(allCases.size(), names.size());
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_EQ(rawValue(allCases[i]), names[i]);
        // The lookup yields an optional, and an empty optional never equals a case, so an unknown
        // name fails here without being dereferenced.
        EXPECT_EQ(fromRaw(names[i]), allCases[i]);
        std::string capitalised = names[i];
        // Shifts the first letter to upper case, so "followGlobal" becomes "FollowGlobal". The
        // arithmetic needs a name that starts with a lower-case ASCII letter.
        capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
        EXPECT_FALSE(fromRaw(capitalised).has_value()) << capitalised;
    }
    EXPECT_FALSE(fromRaw("").has_value());
}

// The database channel is checked by encoding and the xpc channel by a round trip. The list needs
// at least N names, because names[i] is read for each case.
template <class E, std::size_t N>
void expectJsonForms(const std::array<E, N>& allCases, const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_EQ(encode(allCases[i], JsonChannel::database), Json(names[i]));
        EXPECT_EQ(testing::roundTrip(allCases[i], JsonChannel::xpc), allCases[i]);
        std::string upper = names[i];
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        // A string of the right type that names no case is corrupted data, not a type mismatch.
        EXPECT_EQ(decodeFailure<E>(Json(upper)), DecodeErrorKind::dataCorrupted) << upper;
    }
    EXPECT_EQ(decodeFailure<E>(Json("custom ")), DecodeErrorKind::dataCorrupted);
    // The number and the default-constructed Json must stay distinguishable from an unknown name,
    // hence three different error kinds.
    EXPECT_EQ(decodeFailure<E>(Json(0)), DecodeErrorKind::typeMismatch);
    EXPECT_EQ(decodeFailure<E>(Json()), DecodeErrorKind::valueNotFound);
}

TEST(PresetEnumerations, CasesInOrderWithTheirNames) {
    const std::vector<std::string> presets{"followGlobal", "relaxed", "standard", "noNetwork", "fullIsolation"};
    // The preset names in the same order, with "custom" inserted at index 3; a mode can describe a
    // policy that no preset produces.
    const std::vector<std::string> modes{"followGlobal", "relaxed",   "standard",
                                         "custom",       "noNetwork", "fullIsolation"};
    const std::vector<std::string> sections{"network", "file", "childProcess"};
    const std::vector<std::string> behaviours{"followGlobal", "askOnFirstSeen", "applyStandardProtection",
                                              "applyRelaxedMode"};

    expectNamedCases(protectionPresetAllCases, presets, protectionPresetFromRawValue);
    expectNamedCases(protectionModeAllCases, modes, protectionModeFromRawValue);
    expectNamedCases(policySectionAllCases, sections, policySectionFromRawValue);
    expectNamedCases(newAppDefaultBehaviorAllCases, behaviours, newAppDefaultBehaviorFromRawValue);

    expectJsonForms(protectionPresetAllCases, presets);
    expectJsonForms(policySectionAllCases, sections);
    expectJsonForms(newAppDefaultBehaviorAllCases, behaviours);

    // A mode is never a preset's JSON: "custom" names no preset.
    EXPECT_EQ(decodeFailure<ProtectionPreset>(Json("custom")), DecodeErrorKind::dataCorrupted);
}

TEST(PresetEnumerations, AffectedSections) {
    const std::set<PolicySection> all{PolicySection::network, PolicySection::file, PolicySection::childProcess};
    for (ProtectionPreset preset : protectionPresetAllCases) {
        // Only noNetwork is limited to one section. A new preset is expected to affect all three
        // unless this condition changes.
        const auto expected = preset == ProtectionPreset::noNetwork ? std::set{PolicySection::network} : all;
        EXPECT_EQ(affectedSections(preset), expected) << rawValue(preset);
    }
}

TEST(PresetEnumerations, AutomaticPresetOfEachBehaviour) {
    // A behaviour that asks the user has no automatic preset, hence nullopt. The table is written
    // by hand, so a new behaviour is covered here only once it has a row.
    const std::pair<NewAppDefaultBehavior, std::optional<ProtectionPreset>> table[] = {
        {NewAppDefaultBehavior::followGlobal, ProtectionPreset::followGlobal},
        {NewAppDefaultBehavior::askOnFirstSeen, std::nullopt},
        {NewAppDefaultBehavior::applyStandardProtection, ProtectionPreset::standard},
        {NewAppDefaultBehavior::applyRelaxedMode, ProtectionPreset::relaxed},
    };
    for (const auto& [behaviour, preset] : table) EXPECT_EQ(automaticPreset(behaviour), preset) << rawValue(behaviour);
    EXPECT_EQ(newAppDefaultBehaviorFactoryDefault, NewAppDefaultBehavior::followGlobal);
}

}  // namespace
}  // namespace harrowmet
