/*
 * Moves a policy catalog between rules documents and the store. On the way in, a document is
 * decoded, entries the caller's test matches are dropped, and the remaining catalog goes to the
 * store as one replacement. On the way out, the catalog is encoded in memory, written to a
 * temporary file in the target's folder, and renamed over the target.
 */
#include "Application/Services/Policy/RulesImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "Application/Services/Policy/PolicyDocument.h"

namespace harrowmet {
namespace {

// The caller passes errno by value, so it is read before unwinding runs the temporary file's
// destructor, whose system calls could overwrite it.
[[noreturn]] void fail(const char* what, const std::filesystem::path& file, int error) {
    throw std::filesystem::filesystem_error(what, file, std::error_code(error, std::generic_category()));
}

/// Closes and, unless released, removes the temporary file.
class TemporaryFile {
public:
    TemporaryFile(std::string path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}
    ~TemporaryFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int descriptor() const { return descriptor_; }
    const std::string& path() const { return path_; }
    int close() {
        const int result = ::close(descriptor_);
        // Dropped even when close reports an error: Linux has freed the number by then, and the
        // destructor could close a descriptor opened since.
        descriptor_ = -1;
        return result;
    }
    void release() { path_.clear(); }

private:
    std::string path_;
    int descriptor_;
};

}  // namespace

std::size_t removeOwnProgramEntries(PolicyCatalog& catalog, const OwnProgramTest& isOwnProgram) {
    // An empty std::function throws when called; importRules passes one by default, which keeps
    // every entry.
    if (!isOwnProgram) return 0;
    std::size_t removed = 0;
    // Counts entries, not programs: one matched in both maps adds 2.
    removed += std::erase_if(catalog.apps, [&](const auto& entry) { return isOwnProgram(entry.first); });
    removed += std::erase_if(catalog.forcedByApp, [&](const auto& entry) { return isOwnProgram(entry.first); });
    return removed;
}

RulesImportCandidate prepareRulesImport(std::string_view document, const OwnProgramTest& isOwnProgram) {
    RulesImportCandidate candidate{PolicyDocument::decode(document), 0};
    candidate.ownProgramEntries = removeOwnProgramEntries(candidate.catalog, isOwnProgram);
    return candidate;
}

RulesImportCandidate readRulesImport(const std::filesystem::path& file, const OwnProgramTest& isOwnProgram) {
    return prepareRulesImport(PolicyDocument::readFile(file), isOwnProgram);
}

// The document and test are taken by value, so they live in the coroutine frame; the store is a
// reference and must outlive the task.
Task<void> importRules(PolicyStore& store, std::string document, OwnProgramTest isOwnProgram) {
    RulesImportCandidate candidate = prepareRulesImport(document, isOwnProgram);
    co_await store.replaceCatalog(std::move(candidate.catalog));
}

void exportRules(const PolicyCatalog& catalog, Date at, const std::filesystem::path& file) {
    const std::string bytes = PolicyDocument::encode(catalog, at);
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // A rename cannot cross file systems, hence the same folder: "/a/rules.json" gives
    // "/a/.rules.json.XXXXXX".
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp creates the file 0600 whatever the umask: it is never readable by others, not even
    // before its first byte.
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) fail("cannot create rules file", file, errno);
    TemporaryFile temporary(std::string(name.data()), descriptor);
    if (::fchmod(descriptor, S_IRUSR | S_IWUSR) != 0) fail("cannot set rules file mode", file, errno);
    std::size_t written = 0;
    // A write may take less than asked: if 4096 of 10000 bytes go out, the next call starts at
    // 4096 with 5904 left.
    while (written < bytes.size()) {
        const ssize_t n = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write rules file", file, errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // Data is flushed before the rename, or a crash could leave the target's name on incomplete
    // contents.
    if (::fsync(descriptor) != 0) fail("cannot write rules file", file, errno);
    if (temporary.close() != 0) fail("cannot write rules file", file, errno);
    if (::rename(temporary.path().c_str(), file.c_str()) != 0) fail("cannot replace rules file", file, errno);
    temporary.release();
}

}  // namespace harrowmet
