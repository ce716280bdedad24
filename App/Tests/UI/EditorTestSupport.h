#pragma once

// A policy store over an in-memory database for the editors' models, on a manual main thread.

#include <memory>

#include "Application/Services/Policy/PolicyStore.h"
#include "Support/PolicyFixtures.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet::testing {

struct EditorWorld {
    ServiceHarness h;
    std::shared_ptr<RecordingDistributor> distributor = std::make_shared<RecordingDistributor>();
    std::unique_ptr<PolicyStore> store;
    std::size_t registered = 0;

    explicit EditorWorld(const PolicyCatalog& catalog = emptyCatalog()) {
        h.run(h.storage.policies->replaceCatalog(catalog));
        store = std::make_unique<PolicyStore>(catalog, h.policies, ProtectionPresets(aliceTemplates()), defaultCompiler(),
                                              distributor, 0, nullptr, h.main, h.clock);
    }
    ~EditorWorld() {
        try {
            h.settle();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        store.reset();
    }
    EditorWorld(const EditorWorld&) = delete;
    EditorWorld& operator=(const EditorWorld&) = delete;

    std::function<std::size_t()> count() {
        return [this] { return registered; };
    }
    /// Runs an operation to its end and lets the store's writes finish.
    void run(Task<void> operation) {
        h.run(std::move(operation));
        h.settle();
    }
    /// Starts operations without waiting, then holds the database until all were started, so each
    /// edit waits in the store behind the one before.
    void runTogether(std::vector<Task<void>> operations) {
        h.policies->writeGate.close();
        std::vector<std::shared_ptr<bool>> done;
        for (Task<void>& operation : operations) done.push_back(h.start(std::move(operation)));
        h.main.runUntilIdle();
        h.policies->writeGate.open();
        h.pumpUntil([&] {
            for (const auto& d : done)
                if (!*d) return false;
            return true;
        });
        h.settle();
    }
    PolicyCatalog stored() { return h.storedCatalog(); }
};

}  // namespace harrowmet::testing
