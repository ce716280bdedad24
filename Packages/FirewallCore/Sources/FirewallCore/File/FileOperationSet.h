/*
 * Represents a set of file operations as bits of one byte, so union, difference and subset tests
 * are single bitwise expressions. An operation's bit comes from its position in the FileOperation
 * enum, and the named constants spell out the same values as literals. The byte itself is the JSON
 * form, which ties stored data to the enum order.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "FirewallCore/File/FileOperation.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// A set of file operations in one byte. Bits 64 and 128 belong to no operation but are kept as
/// given, so that a value read from JSON is written back bit for bit.
struct FileOperationSet {
    // Public and unchecked; equality, hashing and JSON use the whole byte, including bits without
    // an operation.
    std::uint8_t rawValue = 0;

    constexpr FileOperationSet() = default;
    // Explicit, so a bare number is not silently taken for a set.
    constexpr explicit FileOperationSet(std::uint8_t rawValue) : rawValue(rawValue) {}
    // Defined below the struct because it needs bit(), which in turn needs the complete type.
    constexpr FileOperationSet(std::initializer_list<FileOperation> operations);
    explicit FileOperationSet(const std::vector<FileOperation>& operations);
    /// The union of the given sets.
    explicit FileOperationSet(const std::vector<FileOperationSet>& sets);

    // Only declared here: a constexpr object of the class's own type cannot be defined until the
    // class is complete.
    static const FileOperationSet none;
    static const FileOperationSet read;
    static const FileOperationSet create;
    static const FileOperationSet modify;
    static const FileOperationSet delete_;
    static const FileOperationSet rename;
    static const FileOperationSet execute;
    static const FileOperationSet presetGoverned;  // read, create, modify
    static const FileOperationSet independent;     // delete, rename, execute
    static const FileOperationSet all;

    constexpr bool contains(FileOperation operation) const;
    /// The members in the order of fileOperationAllCases (bits 64 and 128 are not reported).
    std::vector<FileOperation> operations() const;

    // Looks at the whole byte: a raw value of 64 is not empty, although operations() returns no
    // members for it.
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr FileOperationSet unioned(FileOperationSet other) const { return FileOperationSet(rawValue | other.rawValue); }
    constexpr FileOperationSet intersection(FileOperationSet other) const { return FileOperationSet(rawValue & other.rawValue); }
    constexpr FileOperationSet subtracting(FileOperationSet other) const {
        // The operands are promoted to int, so the complement has high bits set; the and with
        // rawValue clears them again. For example 7 less 2 gives 5, and removing an absent member
        // changes nothing.
        return FileOperationSet(static_cast<std::uint8_t>(rawValue & ~other.rawValue));
    }
    // Keeps what is in exactly one of the two sets: 7 and 5 give 2.
    constexpr FileOperationSet symmetricDifference(FileOperationSet other) const { return FileOperationSet(rawValue ^ other.rawValue); }
    constexpr void insert(FileOperationSet other) { rawValue |= other.rawValue; }
    constexpr void remove(FileOperationSet other) { rawValue = static_cast<std::uint8_t>(rawValue & ~other.rawValue); }
    // True when nothing is left after taking away the other set. The empty set is a subset of
    // every set, and 5 is a subset of 7 but 9 is not, because 8 remains.
    constexpr bool isSubset(FileOperationSet of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isSuperset(FileOperationSet of) const { return of.isSubset(*this); }
    // The empty set is disjoint from every set, itself included.
    constexpr bool isDisjoint(FileOperationSet with) const { return (rawValue & with.rawValue) == 0; }

    friend constexpr bool operator==(FileOperationSet, FileOperationSet) = default;
    friend constexpr FileOperationSet operator|(FileOperationSet a, FileOperationSet b) { return a.unioned(b); }
    friend constexpr FileOperationSet operator&(FileOperationSet a, FileOperationSet b) { return a.intersection(b); }
    friend constexpr FileOperationSet operator-(FileOperationSet a, FileOperationSet b) { return a.subtracting(b); }
};

/// The one-member set of an operation.
constexpr FileOperationSet bit(FileOperation operation) {
    // The enumerator's position is the shift: delete_ is at position 3 and gives 8. Reordering
    // FileOperation would break agreement with the constants below and change the meaning of
    // numbers already written to JSON.
    return FileOperationSet(static_cast<std::uint8_t>(1u << static_cast<unsigned>(operation)));
}

constexpr FileOperationSet::FileOperationSet(std::initializer_list<FileOperation> operations) {
    for (FileOperation op : operations) rawValue |= bit(op).rawValue;
}

constexpr bool FileOperationSet::contains(FileOperation operation) const {
    return (rawValue & bit(operation).rawValue) != 0;
}

// The uint8_t in braces selects the raw value constructor, since an integer does not convert
// implicitly to the scoped enum that the initializer list constructor takes.
inline constexpr FileOperationSet FileOperationSet::none{std::uint8_t{0}};
inline constexpr FileOperationSet FileOperationSet::read{std::uint8_t{1}};
inline constexpr FileOperationSet FileOperationSet::create{std::uint8_t{2}};
inline constexpr FileOperationSet FileOperationSet::modify{std::uint8_t{4}};
inline constexpr FileOperationSet FileOperationSet::delete_{std::uint8_t{8}};
inline constexpr FileOperationSet FileOperationSet::rename{std::uint8_t{16}};
inline constexpr FileOperationSet FileOperationSet::execute{std::uint8_t{32}};
// 1 + 2 + 4, the bits of read, create and modify.
inline constexpr FileOperationSet FileOperationSet::presetGoverned{std::uint8_t{7}};
// 8 + 16 + 32, which shares no bit with presetGoverned.
inline constexpr FileOperationSet FileOperationSet::independent{std::uint8_t{56}};
// 7 + 56, the six operation bits; subtracting from this gives a complement without bits 64 and
// 128.
inline constexpr FileOperationSet FileOperationSet::all{std::uint8_t{63}};

/// A number from 0 to 255, kept bit for bit.
template <>
struct JsonCodec<FileOperationSet> {
    static Json encode(FileOperationSet v, JsonChannel) { return v.rawValue; }
    static FileOperationSet decode(const Json& j, JsonChannel) { return FileOperationSet(json::readInteger<std::uint8_t>(j)); }
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FileOperationSet> {
    std::size_t operator()(harrowmet::FileOperationSet s) const noexcept { return std::hash<unsigned>{}(s.rawValue); }
};
