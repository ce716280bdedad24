#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/File/FilePathMatchingOptions.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// A normalised absolute path. The components keep the bytes as written; their folded forms (NFC,
/// then full lower case) are computed once here so that matching only compares stored texts.
///
/// The storage is immutable and shared: copying a path (into a rule, a decision, an event) costs a
/// reference count, not a copy of its texts.
class FilePath {
public:
    /// Root.
    FilePath();
    /// Never fails: splits at "/", drops empty pieces and ".", lets ".." remove the last component
    /// (never climbing above root). Text without a leading "/" is read from root.
    explicit FilePath(std::string_view text);

    const std::vector<std::string>& components() const;
    const std::vector<std::string>& foldedComponents() const;

    /// "/" for root, else "/" + components joined with "/".
    std::string string() const;
    std::string description() const { return string(); }
    /// "/" + folded components joined with "/".
    std::string matchKey() const;
    std::size_t depth() const { return storage_ ? storage_->components.size() : 0; }
    bool isRoot() const { return depth() == 0; }
    std::optional<std::string> lastComponent() const;
    std::optional<FilePath> parent() const;

    /// Same number of components and every pair equal (folded unless case-sensitive).
    bool isEqual(const FilePath& to, FilePathMatchingOptions options) const;
    /// `other` lies at or below this path, compared component by component.
    bool contains(const FilePath& other, FilePathMatchingOptions options) const;
    /// The path built from string() + "/" + component, normalised with the rest.
    FilePath appending(std::string_view component) const;

    /// Component i in NFC: what case-sensitive comparison and equality look at, so that a
    /// component written with combining marks equals its precomposed form.
    const std::string& canonicalComponent(std::size_t i) const;

    /// Equality of the components as written (canonically equivalent texts are equal).
    friend bool operator==(const FilePath& a, const FilePath& b) { return a.isEqual(b, FilePathMatchingOptions::caseSensitive); }

    std::size_t hash() const;

private:
    struct Storage {
        std::vector<std::string> components;
        std::vector<std::string> folded;
        // NFC forms of the components, kept only when some component is not already in NFC.
        std::vector<std::string> canonical;
    };
    explicit FilePath(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}
    static std::shared_ptr<const Storage> build(std::vector<std::string> components);

    std::shared_ptr<const Storage> storage_;  // null for root
};

/// A string, normalised on reading like constructor input.
template <>
struct JsonCodec<FilePath> {
    static Json encode(const FilePath& v, JsonChannel) { return v.string(); }
    static FilePath decode(const Json& j, JsonChannel) { return FilePath(json::readStringView(j)); }
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FilePath> {
    std::size_t operator()(const harrowmet::FilePath& p) const noexcept { return p.hash(); }
};
