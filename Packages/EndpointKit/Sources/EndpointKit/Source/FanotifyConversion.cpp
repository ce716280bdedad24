/*
 * Translates between fanotify and the enforcer: open flags become operation sets, verdicts become
 * a yes or no, and kernel client errors become setup errors. The event source keeps the set from
 * operations with the pending open and hands it to allows once the verdict arrives. No function
 * here keeps state between calls.
 */
#include "EndpointKit/Source/FanotifyConversion.h"

#include <fcntl.h>

namespace harrowmet::FanotifyConversion {

FileOperationSet operations(std::uint64_t openFlags) {
    FileOperationSet result;
    // The access mode is a two-bit number and O_RDONLY is 0, so it is masked and compared, not
    // tested as a flag. O_WRONLY | O_CREAT yields modify and create, without read.
    const std::uint64_t access = openFlags & O_ACCMODE;
    const bool reads = access == O_RDONLY || access == O_RDWR || access == O_ACCMODE;
    const bool writes = access == O_WRONLY || access == O_RDWR || access == O_ACCMODE;
    if (reads) result.insert(FileOperationSet::read);
    if (writes || (openFlags & O_TRUNC) != 0) result.insert(FileOperationSet::modify);
    if ((openFlags & O_CREAT) != 0) result.insert(FileOperationSet::create);
    return result;
}

bool allows(const EndpointVerdict& verdict, FileOperationSet requested, bool isExec) {
    if (verdict.isAllow()) return true;
    if (verdict.isDeny()) return false;
    const FileOperationSet* granted = verdict.allowedOperations();
    // Without a granted set an open is refused, while an exec passes before the pointer is looked
    // at.
    return isExec || (granted != nullptr && requested.isSubset(*granted));
}

EndpointSetupError setupError(const KernelClientError& error) {
    using Kind = EndpointSetupError::Kind;
    switch (error.kind) {
        case KernelClientError::Kind::unsupported: return EndpointSetupError::of(Kind::missingEntitlement, error.description);
        case KernelClientError::Kind::notPermitted: return EndpointSetupError::of(Kind::notPermitted, error.description);
        case KernelClientError::Kind::invalidArgument: return EndpointSetupError::of(Kind::invalidArgument, error.description);
        case KernelClientError::Kind::tooManyClients: return EndpointSetupError::of(Kind::tooManyClients, error.description);
        case KernelClientError::Kind::internal: return EndpointSetupError::of(Kind::internal, error.description);
        case KernelClientError::Kind::unknown: break;
    }
    // Keeps the raw error number, since no known kind describes the failure.
    EndpointSetupError result = EndpointSetupError::unknownResult(error.error);
    result.detail = error.description;
    return result;
}

}  // namespace harrowmet::FanotifyConversion
