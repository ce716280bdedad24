/*
 * Turns path text into a list of normalised components and compares paths component by component.
 * Construction does the text work once, storing the written, folded and, where needed, NFC forms
 * under the same index. Containment is the central comparison: isEqual adds a depth check to it,
 * and operator== goes through isEqual. Root has no storage, so code that reaches into the storage
 * must deal with root first.
 */
#include "FirewallCore/File/FilePath.h"

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

namespace {

// Resolves the text with a stack: "/a/./b/../c" pushes a and b, pops b, then pushes c, leaving a
// and c. The file system is not consulted, so links play no part.
std::vector<std::string> normalisedComponents(std::string_view text) {
    std::vector<std::string> stack;
    std::size_t start = 0;
    // The bound includes text.size(), so empty text or a trailing "/" yields one last empty piece,
    // which is dropped. The step to end + 1 then ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (piece.empty() || piece == ".") {
            // dropped
        } else if (piece == "..") {
            if (!stack.empty()) stack.pop_back();
        } else {
            stack.emplace_back(piece);
        }
        start = end + 1;
    }
    return stack;
}

std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Gives the accessors something with static lifetime to return by reference for root.
const std::vector<std::string>& emptyList() {
    static const std::vector<std::string> empty;
    return empty;
}

std::string joined(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::size_t size = 0;
    for (const auto& p : parts) size += p.size() + 1;
    std::string out;
    out.reserve(size);
    for (const auto& p : parts) {
        out += '/';
        out += p;
    }
    return out;
}

}  // namespace

FilePath::FilePath() = default;

FilePath::FilePath(std::string_view text) : storage_(build(normalisedComponents(text))) {}

std::shared_ptr<const FilePath::Storage> FilePath::build(std::vector<std::string> components) {
    // Null is the one representation of root, matching the default constructor.
    if (components.empty()) return nullptr;
    auto storage = std::make_shared<Storage>();
    storage->folded.reserve(components.size());
    bool allCanonical = true;
    std::vector<std::string> canonical;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& c = components[i];
        // ASCII text is already in NFC and lowercases by the A to Z mapping alone, so it skips the
        // Unicode functions.
        if (text::isAscii(c)) {
            storage->folded.push_back(asciiLowercased(c));
            // Once the canonical list exists, it needs an entry for each later component too, or
            // its indices would no longer line up.
            if (!allCanonical) canonical.push_back(c);
            continue;
        }
        std::string composed = text::nfc(c);
        storage->folded.push_back(text::lowercased(composed));
        // The list is begun at the first component that NFC changes. If that is index 1, component
        // 0 is copied from the written form and the composed text is added after it.
        if (allCanonical && composed != c) {
            allCanonical = false;
            canonical.reserve(components.size());
            canonical.assign(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (!allCanonical) canonical.push_back(std::move(composed));
    }
    // Moved only after the loop, which reads the components by reference.
    storage->components = std::move(components);
    storage->canonical = std::move(canonical);
    return storage;
}

const std::vector<std::string>& FilePath::components() const {
    return storage_ ? storage_->components : emptyList();
}

const std::vector<std::string>& FilePath::foldedComponents() const {
    return storage_ ? storage_->folded : emptyList();
}

// Requires i < depth(), so it must not be called on root. An empty canonical list means the
// written components are already in NFC.
const std::string& FilePath::canonicalComponent(std::size_t i) const {
    return storage_->canonical.empty() ? storage_->components[i] : storage_->canonical[i];
}

std::string FilePath::string() const { return joined(components()); }

std::string FilePath::matchKey() const { return joined(foldedComponents()); }

std::optional<std::string> FilePath::lastComponent() const {
    if (isRoot()) return std::nullopt;
    return storage_->components.back();
}

std::optional<FilePath> FilePath::parent() const {
    if (isRoot()) return std::nullopt;
    const std::size_t n = depth() - 1;
    if (n == 0) return FilePath();
    auto storage = std::make_shared<Storage>();
    storage->components.assign(storage_->components.begin(), storage_->components.begin() + static_cast<std::ptrdiff_t>(n));
    // Each folded form depends only on its own component, so the prefix can be copied without
    // folding again.
    storage->folded.assign(storage_->folded.begin(), storage_->folded.begin() + static_cast<std::ptrdiff_t>(n));
    // Dropping components may leave only canonical ones, but keeping the list is harmless.
    if (!storage_->canonical.empty())
        storage->canonical.assign(storage_->canonical.begin(), storage_->canonical.begin() + static_cast<std::ptrdiff_t>(n));
    return FilePath(std::shared_ptr<const Storage>(std::move(storage)));
}

bool FilePath::isEqual(const FilePath& to, FilePathMatchingOptions options) const {
    if (depth() != to.depth()) return false;
    // At equal depth nothing can lie below this path, so containment amounts to equality.
    return to.isRoot() || contains(to, options);
}

// Whole components are compared: "/a/b" contains "/a/b/c" but not "/a/bc".
bool FilePath::contains(const FilePath& other, FilePathMatchingOptions options) const {
    const std::size_t n = depth();
    if (other.depth() < n) return false;
    // Root contains every path. Returning here also keeps the null storage from being read; past
    // this point both paths have at least one component.
    if (n == 0) return true;
    if (storage_ == other.storage_) return true;
    // From the deepest shared component up: paths under a common home differ near their ends, so
    // this finds a difference sooner.
    if (options.isCaseSensitive) {
        // Testing before the decrement lets the unsigned index run from n - 1 down to 0 without
        // wrapping.
        for (std::size_t i = n; i-- > 0;)
            if (canonicalComponent(i) != other.canonicalComponent(i)) return false;
    } else {
        const auto& mine = storage_->folded;
        const auto& theirs = other.storage_->folded;
        for (std::size_t i = n; i-- > 0;)
            if (mine[i] != theirs[i]) return false;
    }
    return true;
}

// The argument may hold several pieces or "..": appending "../x" to "/a/b" gives "/a/x". The
// double slash that arises at root is dropped in normalising.
FilePath FilePath::appending(std::string_view component) const {
    std::string text = string();
    text += '/';
    text += component;
    return FilePath(text);
}

std::size_t FilePath::hash() const {
    std::size_t seed = depth();
    // Uses the same NFC forms as operator==, so equal paths hash alike. It does not serve
    // case-insensitive lookup, since the folded forms are not used.
    for (std::size_t i = 0; i < depth(); ++i) hashCombine(seed, canonicalComponent(i));
    return seed;
}

}  // namespace harrowmet
