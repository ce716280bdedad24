/*
 * Checks the triage of newly found applications, from the first rows to the stored policies. Three
 * registered applications are marked as pending, a model makes one row for each, and presets are
 * chosen by hand or by the scripted assistant. `applyAll` then writes the chosen presets to the
 * policy store and clears the decisions from discovery. Rows are read by index, in the order in
 * which the applications were given to the model.
 */
#include <gtest/gtest.h>

#include "ApplicationsTestSupport.h"
#include "Features/Applications/Triage/NewAppTriageViewModel.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using Triage = NewAppTriageViewModel;

// The base world is built first, then the three records in the order of their declaration, and
// only then does the constructor body mark them as pending.
struct TriageWorld : ApplicationsWorld {
    AppRecord a = add("org.example.A", "A");
    AppRecord b = add("org.example.B", "B");
    AppRecord c = add("org.example.C", "C");
    TriageWorld() { pend({"org.example.A", "org.example.B", "org.example.C"}); }
    Triage model(std::shared_ptr<ApplicationsAssistant> ai) { return Triage({a, b, c}, *store, discovery.get(), std::move(ai)); }
};

TEST(NewAppTriage, RowsStartFromCurrentProtectionAndMarkReplacedOwnPolicies) {
    TriageWorld w;
    // Applied before the model is made, because the rows take their starting preset from the store
    // at that moment.
    w.apply(ProtectionPreset::standard, w.b.identity());
    Triage triage = w.model(nullptr);
    ASSERT_EQ(triage.rows().size(), 3u);
    EXPECT_EQ(triage.rows()[0].chosen, ProtectionPreset::followGlobal);
    EXPECT_EQ(triage.rows()[1].chosen, ProtectionPreset::standard);
    EXPECT_TRUE(triage.rows()[1].hasOwnPolicy);
    // Having an own policy is not enough: as long as the chosen preset equals the current one,
    // nothing is replaced. Moving B from standard to relaxed below turns this to true, while A has
    // no own policy to lose.
    EXPECT_FALSE(triage.rows()[1].replacesOwnPolicy());
    triage.setPreset(ProtectionPreset::relaxed, "org.example.B");
    EXPECT_TRUE(triage.rows()[1].replacesOwnPolicy());
    triage.setPreset(ProtectionPreset::relaxed, "org.example.A");
    EXPECT_FALSE(triage.rows()[0].replacesOwnPolicy());
    // An identifier without a row is ignored; no other row takes the choice.
    triage.setPreset(ProtectionPreset::relaxed, "org.unknown");
    EXPECT_FALSE(triage.rows()[2].didChoose);
}

TEST(NewAppTriage, SuggestionsFillUnchosenRowsAndNeverOverwriteTheUsersChoice) {
    TriageWorld w;
    Triage triage = w.model(w.assistant);
    EXPECT_TRUE(triage.showsAskAI());
    // Started and not run to its end, because the task stays suspended until the test releases the
    // answer.
    auto done = w.h.start(triage.requestSuggestions());
    w.h.main.runUntilIdle();
    EXPECT_EQ(triage.phase().kind, Triage::PhaseCase::asking);
    EXPECT_FALSE(triage.canApply());
    triage.setPreset(ProtectionPreset::relaxed, "org.example.B");  // chosen while the assistant thinks
    // Four lines test the merging: the first line for A wins over the second, B keeps the preset
    // chosen meanwhile, and the unknown identifier has no row to fill. C gets no line and stays
    // unchosen.
    w.assistant->answer({{{"org.example.A", ProtectionPreset::noNetwork, "offline tool"},
                          {"org.example.A", ProtectionPreset::relaxed, "second line loses"},
                          {"org.example.B", ProtectionPreset::fullIsolation, "late"},
                          {"org.unknown", ProtectionPreset::standard, ""}},
                         std::nullopt});
    w.h.pumpUntil([&] { return *done; });
    EXPECT_EQ(triage.phase().kind, Triage::PhaseCase::idle);
    EXPECT_EQ(triage.rows()[0].chosen, ProtectionPreset::noNetwork);
    EXPECT_EQ(triage.rows()[0].reason, "offline tool");
    EXPECT_EQ(triage.rows()[1].chosen, ProtectionPreset::relaxed);
    EXPECT_FALSE(triage.rows()[2].didChoose);
    ASSERT_EQ(w.assistant->questions.size(), 1u);
    // All three applications were in the question, since B was chosen only after it had been sent.
    EXPECT_EQ(w.assistant->questions[0].size(), 3u);
}

TEST(NewAppTriage, AFailedRequestShowsItsMessageAndLeavesTheRows) {
    TriageWorld w;
    Triage triage = w.model(w.assistant);
    auto done = w.h.start(triage.requestSuggestions());
    w.h.main.runUntilIdle();
    w.assistant->answer({{}, std::string("")});
    w.h.pumpUntil([&] { return *done; });
    EXPECT_EQ(triage.phase().kind, Triage::PhaseCase::failed);
    EXPECT_EQ(triage.phase().message, LocalizedText("ai.error.network"));
    EXPECT_FALSE(triage.rows()[0].didChoose);

    // Without a callable assistant, or without rows, nothing is asked.
    w.assistant->callable = false;
    // This can run to its end because no question is put; the count of 1 below is from the first
    // request.
    w.h.run(triage.requestSuggestions());
    EXPECT_EQ(w.assistant->questions.size(), 1u);
    Triage empty({}, *w.store, w.discovery.get(), w.assistant);
    EXPECT_FALSE(empty.showsAskAI());
    EXPECT_FALSE(empty.canApply());
}

TEST(NewAppTriage, ApplyAllEditsChosenRowsAndKeepsFailedOnesPending) {
    TriageWorld w;
    Triage triage = w.model(nullptr);
    triage.setPreset(ProtectionPreset::noNetwork, "org.example.A");
    triage.setPreset(ProtectionPreset::relaxed, "org.example.B");
    // Fails a single write. The rows are written in order, so it hits A, and B's edit still goes
    // through.
    w.failNextPolicyWrite();  // A's edit fails
    const Triage::ApplyOutcome outcome = w.h.run(triage.applyAll());
    w.h.settle();
    EXPECT_EQ(outcome.failed, std::vector<std::string>{"org.example.A"});
    EXPECT_EQ(w.store->protectionMode(w.a.identity()), ProtectionMode::followGlobal);
    EXPECT_EQ(w.store->protectionMode(w.b.identity()), ProtectionMode::relaxed);
    EXPECT_EQ(w.store->protectionMode(w.c.identity()), ProtectionMode::followGlobal);  // never chosen: no edit
    // C leaves the pending set as well: applying without a choice counts as a decision to keep the
    // global policy. Only the failed edit stays open.
    EXPECT_EQ(w.discovery->pendingDecisions(), std::set<std::string>{"org.example.A"});

    // Again, now the store works: everything is decided.
    EXPECT_TRUE(w.h.run(triage.applyAll()).succeeded());
    w.h.settle();
    EXPECT_TRUE(w.discovery->pendingDecisions().empty());
    // The row kept its choice after the failure, so the second `applyAll` needs no new
    // `setPreset`.
    EXPECT_EQ(w.store->protectionMode(w.a.identity()), ProtectionMode::noNetwork);
}

}  // namespace
}  // namespace harrowmet
