/*
 * Brings a process's three optional identifiers to NFC as the record is built, then answers from
 * the stored values whether the executable lies in a bundle and what the record hashes to. Because
 * the constructor normalises, equality and hashing can work on the stored texts directly.
 */
#include "FirewallCore/Identity/ProcessIdentity.h"

#include "FirewallCore/Identity/ApplicationBundle.h"
#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

namespace {
std::optional<std::string> normalized(std::optional<std::string> s) {
    // ASCII text is already in NFC, so only other text pays for normalisation. An absent
    // identifier stays absent and does not become an empty text.
    if (s && !text::isAscii(*s)) *s = text::nfc(*s);
    return s;
}
}  // namespace

ProcessIdentity::ProcessIdentity(std::int32_t processID, std::int32_t parentProcessID, FilePath executablePath,
                                 std::optional<std::string> bundleIdentifier, std::optional<std::string> signingIdentifier,
                                 std::optional<std::string> teamIdentifier, bool isPlatformBinary, CodeIdentity code,
                                 std::optional<std::int32_t> originalParentProcessID,
                                 std::optional<std::int32_t> responsibleProcessID, std::optional<bool> hasControllingTerminal)
    : processID_(processID),
      parentProcessID_(parentProcessID),
      executablePath_(std::move(executablePath)),
      bundleIdentifier_(normalized(std::move(bundleIdentifier))),
      signingIdentifier_(normalized(std::move(signingIdentifier))),
      teamIdentifier_(normalized(std::move(teamIdentifier))),
      isPlatformBinary_(isPlatformBinary),
      code_(code),
      originalParentProcessID_(originalParentProcessID),
      responsibleProcessID_(responsibleProcessID),
      hasControllingTerminal_(hasControllingTerminal) {}

bool ProcessIdentity::isInsideApplicationBundle() const {
    // Worked out from the path at each call; nothing is cached.
    return ApplicationBundle::outermost(executablePath_).has_value();
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ProcessIdentity>::operator()(const harrowmet::ProcessIdentity& p) const noexcept {
    // Equal records must hash equally, so only values that operator== compares may enter here. A
    // field left out would merely cause more collisions.
    return harrowmet::hashValues(p.processID(), p.parentProcessID(), p.executablePath(), p.bundleIdentifier(),
                                 p.signingIdentifier(), p.teamIdentifier(), p.isPlatformBinary(), p.code(),
                                 p.originalParentProcessID(), p.responsibleProcessID(), p.hasControllingTerminal());
}
