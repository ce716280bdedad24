/*
 * Turns a pid, or the image named by an exec, into a ProcessIdentity by joining what /proc tells
 * of the process with the code identity of its executable. For a running process, inspect() reads
 * the start time on both sides of the code identity and drops the result if it changed. For an
 * exec, identityAtExec() tries the file at the named path, then the process itself through
 * inspect(), then the path alone, and accepts a file only by its device and inode. Both ways turn
 * the path into valid UTF-8 before it enters an identity.
 */
#include "SharedModels/ProcessInspection/ProcessInspector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "FirewallCore/Support/Text.h"
#include "Platform/CodeSigning/CodeSigningReader.h"

namespace harrowmet {

namespace {

// Paths are any bytes; identities hold UTF-8. Each byte that does not begin a valid sequence
// becomes U+FFFD.
std::string validUtf8(std::string_view bytes) {
    if (text::isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The length the lead byte announces, or 0 for a byte that cannot begin a sequence (0x80
        // to 0xC1, and 0xF5 upwards). For the bytes 61 C3 28, 61 is copied, C3 announces two bytes
        // but C3 28 is not valid, so C3 alone is replaced, and 28 is then read afresh and kept.
        std::size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (length > 1 && i + length <= bytes.size() && text::isValidUtf8(bytes.substr(i, length))) {
            out.append(bytes.substr(i, length));
            i += length;
        } else if (length == 1) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

ProcessInspector::ProcessInspector(std::shared_ptr<const ProcReader> proc, std::shared_ptr<ExecutableIdentitySource> code)
    : proc_(std::move(proc)), code_(std::move(code)) {}

const ProcessInspector& ProcessInspector::system() {
    static const ProcessInspector inspector(std::make_shared<ProcReader>(), CodeSigningReader::system());
    return inspector;
}

std::vector<std::int32_t> ProcessInspector::runningProcessIDs() const { return proc_->runningProcessIDs(); }

std::optional<ProcessIdentity> ProcessInspector::identity(std::int32_t of) const {
    auto inspection = inspect(of);
    if (!inspection) return std::nullopt;
    return std::move(inspection->identity);
}

std::optional<ProcessInspector::Inspection> ProcessInspector::inspect(std::int32_t processID) const {
    if (processID <= 0) return std::nullopt;
    // Read before the code identity, so that the second read of the start time encloses it.
    const auto stat = proc_->stat(processID);
    auto code = code_->identityOfProcess(processID);
    if (!code) return std::nullopt;
    // Stays 0 when stat could not be read; the check for a reused pid is then skipped, as there is
    // nothing to compare with.
    std::uint64_t start = 0;
    if (stat) {
        // The pid may have passed to a new process between the two reads.
        const auto after = proc_->startTimeTicks(processID);
        if (!after || *after != stat->startTimeTicks) return std::nullopt;
        start = stat->startTimeTicks;
    }

    const bool isPlatform = code->isPlatform();
    ProcessIdentity identity(processID, stat ? stat->parentProcessID : 0, FilePath(validUtf8(code->path)),
                             code->signingIdentifier, code->signingIdentifier, code->teamIdentifier, isPlatform,
                             isPlatform ? CodeIdentity(SignerType::platform, true) : CodeIdentity::unknown, std::nullopt,
                             std::nullopt, stat ? std::optional<bool>(stat->hasControllingTerminal()) : std::nullopt);
    return Inspection{std::move(identity), start};
}

std::optional<ProcessIdentity> ProcessInspector::identityAtExec(const ExecImage& image) const {
    if (image.processID <= 0) return std::nullopt;
    const auto identityWith = [&](const ExecutableIdentity& code) { return identityOfImage(image, code); };
    // The very file, still at the path the kernel named.
    if (!image.path.empty()) {
        // O_PATH needs no read permission on the file. With O_NOFOLLOW a symbolic link at the end
        // of the path is opened as itself, so its inode does not match the image's. The descriptor
        // keeps naming the same file even if the path is replaced between the check and the
        // reading of the code.
        const int fd = ::open(image.path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            const auto isTheImage = [&](const FileKey& key) { return key.device == image.device && key.inode == image.inode; };
            // Mostly a program judged before: its code then comes with the one status read that tells the file.
            FileKey key;
            // Three cases follow: the code is known, and counts only if the key is the image's; no
            // code and an untouched key, so the file's status is read here; no code but a filled
            // key, which is compared without another status read.
            std::optional<ExecutableIdentity> code = code_->knownIdentityOfOpenFile(fd, image.path, key);
            if (code) {
                if (!isTheImage(key)) code.reset();
            } else if (key == FileKey{}) {
                struct stat status {};
                if (::fstat(fd, &status) == 0 && isTheImage(FileKey::of(status)))
                    code = code_->identityOfOpenFile(fd, image.path);
            } else if (isTheImage(key)) {
                code = code_->identityOfOpenFile(fd, image.path);
            }
            ::close(fd);
            // Without a code here, because the file is another one or could not be judged, the
            // process itself is tried next.
            if (code) return identityWith(*code);
        }
    }
    // The process still runs it (the path is another mount namespace's, or the file went): as /proc
    // names it, the same process by its start time.
    if (const auto key = proc_->executableFileKey(image.processID);
        key && key->device == image.device && key->inode == image.inode) {
        // The file key is read before and after the inspection, so an exec in between that loaded
        // another file is noticed, and the start time rules out a later process with the same pid.
        if (auto inspection = inspect(image.processID);
            inspection && inspection->startTimeTicks == image.startTimeTicks &&
            proc_->executableFileKey(image.processID) == key)
            return std::move(inspection->identity);
    }
    if (image.path.empty()) return std::nullopt;
    return identityWith(ExecutableIdentity{ExecutableIdentity::Kind::unsigned_, image.path, std::nullopt, std::nullopt});
}

ProcessIdentity ProcessInspector::identityOfImage(const ExecImage& image, const ExecutableIdentity& code) {
    const bool isPlatform = code.isPlatform();
    // Parent and terminal come from the image, as they were at the exec, since the process may
    // have ended or been given another parent by now.
    return ProcessIdentity(image.processID, image.parentProcessID, FilePath(validUtf8(code.path)), code.signingIdentifier,
                           code.signingIdentifier, code.teamIdentifier, isPlatform,
                           isPlatform ? CodeIdentity(SignerType::platform, true) : CodeIdentity::unknown, std::nullopt,
                           std::nullopt, image.hasControllingTerminal);
}

std::optional<std::int64_t> ProcessInspector::startTime(std::int32_t of) const {
    const auto ticks = proc_->startTimeTicks(of);
    if (!ticks) return std::nullopt;
    // The ticks count from boot, so turning them into a date is a second step that can fail by
    // itself.
    const auto seconds = proc_->startTimeSince1970(*ticks);
    if (!seconds) return std::nullopt;
    return static_cast<std::int64_t>(*seconds);
}

std::optional<std::int64_t> ProcessInspector::startTimeTicks(std::int32_t of) const {
    const auto ticks = proc_->startTimeTicks(of);
    if (!ticks) return std::nullopt;
    return static_cast<std::int64_t>(*ticks);
}

}  // namespace harrowmet
