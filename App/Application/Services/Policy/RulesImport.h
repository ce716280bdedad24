#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// Whether an identity names one of the product's own programs.
using OwnProgramTest = std::function<bool(const AppIdentity&)>;

/// A decoded rules document ready to replace the catalog, and how many of its entries were left out
/// because they named the product's own programs (their own settings or locks): the firewall never
/// takes rules for itself from a file.
struct RulesImportCandidate {
    PolicyCatalog catalog;
    std::size_t ownProgramEntries = 0;
};

/// Takes the product's own programs out of `catalog` (its own settings and its locks); the number
/// of entries removed.
std::size_t removeOwnProgramEntries(PolicyCatalog& catalog, const OwnProgramTest& isOwnProgram);

/// Decodes a rules document (PolicyDocument::decode, whose errors it throws) and removes the
/// product's own programs from it. Changes nothing.
RulesImportCandidate prepareRulesImport(std::string_view document, const OwnProgramTest& isOwnProgram);

/// Reads and prepares a rules file (PolicyDocument::readFile, then prepareRulesImport).
RulesImportCandidate readRulesImport(const std::filesystem::path& file, const OwnProgramTest& isOwnProgram);

/// Reads a rules document and hands its catalog, without the product's own programs, to the store's
/// replaceCatalog edit. The document is decoded whole before anything changes: a document that fails
/// (too large, not JSON, incomplete, a newer format) throws its error and leaves the catalog and the
/// database as they were.
Task<void> importRules(PolicyStore& store, std::string document, OwnProgramTest isOwnProgram = nullptr);

/// Writes the catalog as a rules document to `file`, replacing what is there as a whole. The file is
/// made beside the target with mode 0600 from its creation (a rules file tells what the user runs),
/// written, flushed and renamed into place; on any failure the temporary file is removed and a file
/// already at `file` stays as it was. Throws std::filesystem::filesystem_error, or what encoding throws.
void exportRules(const PolicyCatalog& catalog, Date at, const std::filesystem::path& file);

}  // namespace harrowmet
