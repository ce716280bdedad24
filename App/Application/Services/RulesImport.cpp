/*
 * Decodes the document completely before awaiting the store, so a decoding error leaves the store
 * untouched.
 */
#include "Application/Services/RulesImport.h"

#include "Application/Services/PolicyDocument.h"

namespace harrowmet {

Task<void> importRules(PolicyStore& store, std::string document) {
    PolicyCatalog catalog = PolicyDocument::decode(document);
    co_await store.replaceCatalog(std::move(catalog));
}

}  // namespace harrowmet
