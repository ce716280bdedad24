#pragma once

#include <cstddef>
#include <functional>

#include "FirewallCore/File/FileOperation.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePermission.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// What is granted at one place: operations allowed outright and operations asked of the user;
/// anything in neither is denied. The asked set never keeps a member of the allowed set, except
/// after a direct setOperations(), where the decision's order lets the operation be allowed.
class FileAccessGrant {
public:
    constexpr FileAccessGrant() = default;
    constexpr FileAccessGrant(FileOperationSet operations, FileOperationSet askOperations)
        : operations_(operations), askOperations_(askOperations - operations) {}
    FileAccessGrant(FilePermission permission, bool allowsDelete, bool allowsRename, bool allowsExecute);

    static const FileAccessGrant noAccess;
    static const FileAccessGrant readOnly;
    static const FileAccessGrant writeOnly;
    static const FileAccessGrant readWrite;
    static const FileAccessGrant fullAccess;
    static const FileAccessGrant ask;
    static const FileAccessGrant askExceptExecute;

    constexpr FileOperationSet operations() const { return operations_; }
    constexpr FileOperationSet askOperations() const { return askOperations_; }
    /// Stored as written; the asked set is left untouched.
    constexpr void setOperations(FileOperationSet operations) { operations_ = operations; }
    /// Stored less the allowed operations.
    constexpr void setAskOperations(FileOperationSet askOperations) { askOperations_ = askOperations - operations_; }

    FilePermission permission() const;
    constexpr bool allows(FileOperation operation) const { return operations_.contains(operation); }
    constexpr bool asks(FileOperation operation) const { return askOperations_.contains(operation); }
    constexpr bool asksBeforeAccess() const { return !askOperations_.isEmpty(); }

    constexpr bool allowsDelete() const { return allows(FileOperation::delete_); }
    constexpr bool allowsRename() const { return allows(FileOperation::rename); }
    constexpr bool allowsExecute() const { return allows(FileOperation::execute); }
    void setAllowsDelete(bool allowed) { setSwitch(FileOperationSet::delete_, allowed); }
    void setAllowsRename(bool allowed) { setSwitch(FileOperationSet::rename, allowed); }
    void setAllowsExecute(bool allowed) { setSwitch(FileOperationSet::execute, allowed); }

    /// The grant without `removed`, from both sets.
    constexpr FileAccessGrant subtracting(FileOperationSet removed) const {
        return FileAccessGrant(operations_ - removed, askOperations_ - removed);
    }
    /// The grant after the user answered an ask for `answered`: allowed, or on a denial denied;
    /// never asked again.
    FileAccessGrant answering(FileOperationSet answered, bool allow) const;

    friend constexpr bool operator==(const FileAccessGrant&, const FileAccessGrant&) = default;

private:
    void setSwitch(FileOperationSet operation, bool on);

    FileOperationSet operations_;
    FileOperationSet askOperations_;
};

inline constexpr FileAccessGrant FileAccessGrant::noAccess{FileOperationSet::none, FileOperationSet::none};
inline constexpr FileAccessGrant FileAccessGrant::readOnly{FileOperationSet::read, FileOperationSet::none};
inline constexpr FileAccessGrant FileAccessGrant::writeOnly{FileOperationSet::create | FileOperationSet::modify,
                                                            FileOperationSet::none};
inline constexpr FileAccessGrant FileAccessGrant::readWrite{FileOperationSet::presetGoverned, FileOperationSet::none};
inline constexpr FileAccessGrant FileAccessGrant::fullAccess{FileOperationSet::all, FileOperationSet::none};
inline constexpr FileAccessGrant FileAccessGrant::ask{FileOperationSet::none, FileOperationSet::all};
inline constexpr FileAccessGrant FileAccessGrant::askExceptExecute{FileOperationSet::execute,
                                                                   FileOperationSet::all - FileOperationSet::execute};

/// {"operations": n, "askOperations": n}; "askOperations" written only when not empty.
template <>
struct JsonCodec<FileAccessGrant> {
    static Json encode(const FileAccessGrant& v, JsonChannel channel);
    static FileAccessGrant decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FileAccessGrant> {
    std::size_t operator()(const harrowmet::FileAccessGrant& g) const noexcept {
        return std::hash<unsigned>{}(g.operations().rawValue | (unsigned{g.askOperations().rawValue} << 8));
    }
};
