/*
 * Answers questions about one resolved path by laying the forced denials over the base grant. It
 * can name the source of the whole decision, judge a single operation, or divide a set of
 * operations into allowed, asked and denied.
 */
#include "FirewallCore/File/FileAccessDecision.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

PolicySource FileAccessDecision::source() const {
    const FileAccessGrant& base = baseGrant.value;
    const FileOperationSet granted = base.operations() | base.askOperations();
    // The forced source is reported only if a denial takes away something granted or asked. With a
    // base of read, a forced denial of modify keeps the base source, while a denial of read
    // changes it.
    return forcedDenied.isDisjoint(granted) ? baseGrant.source : PolicySource::forced;
}

FileOperationDecision FileAccessDecision::decision(FileOperation operation) const {
    // Tested before the base grant so that a restriction wins. It reports the forced source even
    // where the base would have denied the operation as well.
    if (forcedDenied.contains(operation)) return FileOperationDecision(operation, FileVerdict::deny, PolicySource::forced);
    const FileAccessGrant& base = baseGrant.value;
    const FileVerdict verdict = base.allows(operation) ? FileVerdict::allow
                                : base.asks(operation) ? FileVerdict::ask
                                                       : FileVerdict::deny;
    return FileOperationDecision(operation, verdict, baseGrant.source);
}

FileAccessDecision::Split FileAccessDecision::split(FileOperationSet operations) const {
    const FileAccessGrant g = grant();
    Split out;
    out.allowed = operations & g.operations();
    out.asked = operations & g.askOperations();
    // Denied is the remainder, so no requested operation is lost: asking for read and modify when
    // only read is granted gives read as allowed and modify as denied.
    out.denied = operations - out.allowed - out.asked;
    return out;
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::FileAccessDecision>::operator()(const harrowmet::FileAccessDecision& d) const noexcept {
    return harrowmet::hashValues(d.path, d.baseGrant, d.forcedDenied, d.matchedRule);
}
