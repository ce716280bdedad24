#pragma once

#include <string>

#include "Application/Services/PolicyStore.h"
#include "Platform/Concurrency/Task.h"

namespace harrowmet {

/// Reads a rules document and hands its catalog to the store's replaceCatalog edit. The document is
/// decoded whole before anything changes: a document that fails (too large, not JSON, incomplete,
/// a newer format) throws its error and leaves the catalog and the database as they were.
Task<void> importRules(PolicyStore& store, std::string document);

}  // namespace harrowmet
