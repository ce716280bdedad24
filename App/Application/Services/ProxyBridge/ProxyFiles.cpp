/*
 * Builds the rule provider's text, replaces files whole, keeps a private backup and answers
 * whether a path may be written. Both writers create a new file exclusively, fill it through
 * writeAll, flush it, and unlink it again if a step after its creation throws, so a failure leaves
 * no half-written copy behind. They report failures as FileError, whereas the checks answer with a
 * bool. Neither writer calls those checks, so a caller has to ask them first.
 */
#include "Application/Services/ProxyBridge/ProxyFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>

namespace harrowmet::ProxyFiles {

namespace fs = std::filesystem;

namespace {

// Owns one open file number and closes it on scope exit, also when an exception leaves the
// function; -1 means it holds nothing. A copy would close the same number twice, so keep it in one
// place.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// One write may take only part of the text, so the loop drops what was taken and goes on: of 100
// bytes with 60 written, the next call gets the last 40. A call interrupted by a signal is
// repeated.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(std::string("write failed: ") + std::strerror(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Makes a rename in the folder durable. Failure is ignored because the new file is already in
// place by then.
void syncFolder(const fs::path& folder) {
    Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

// Each rule becomes a single-quoted YAML entry, in which a quote is written twice: it's becomes
// 'it''s'. The reserved size is only an estimate.
std::string providerFileText(const std::vector<std::string>& rules) {
    std::string out;
    out.reserve(32 + rules.size() * 48);
    out += providerHeader;
    out += "\npayload:\n";
    // A bare "payload:" would read as null in YAML, so no rules are written as an explicit empty
    // list.
    if (rules.empty()) {
        out += "  []\n";
        return out;
    }
    for (const std::string& rule : rules) {
        out += "  - '";
        for (char c : rule) {
            out += c;
            if (c == '\'') out += '\'';
        }
        out += "'\n";
    }
    return out;
}

void replaceAtomically(const fs::path& file, std::string_view text) {
    mode_t mode = 0644;
    struct stat info {};
    // The mask drops the file type bits, so 0100640 becomes 0640; a file that does not exist yet
    // gets 0644.
    if (::stat(file.c_str(), &info) == 0) mode = info.st_mode & 07777;
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::random_device random;
    fs::path temporary;
    Descriptor out;
    for (int attempt = 0; attempt < 8 && out.fd < 0; ++attempt) {
        // The temporary file sits beside its target because rename cannot cross file systems. A
        // name already taken is retried with another number, up to eight times; any other error
        // ends the loop.
        temporary = folder / ("." + file.filename().string() + ".harrowmet-" + std::to_string(random()));
        out.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out.fd < 0 && errno != EEXIST) break;
    }
    if (out.fd < 0) throw FileError(std::string("cannot create file: ") + std::strerror(errno));
    try {
        writeAll(out.fd, text);
        if (::fchmod(out.fd, mode) != 0) throw FileError(std::string("cannot set mode: ") + std::strerror(errno));
        // Flushed before the rename, so that a crash cannot leave the final name pointing at
        // contents that never reached the disk.
        if (::fsync(out.fd) != 0) throw FileError(std::string("cannot flush file: ") + std::strerror(errno));
        ::close(out.fd);
        // Cleared so the destructor does not close the number again, which might by then belong to
        // another file.
        out.fd = -1;
        if (::rename(temporary.c_str(), file.c_str()) != 0)
            throw FileError(std::string("cannot replace file: ") + std::strerror(errno));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncFolder(folder);
}

fs::path backup(const fs::path& file, Date at) {
    const auto seconds = static_cast<std::time_t>(at.secondsSince1970);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string prefix = file.filename().string() + std::string(backupInfix);

    Descriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw FileError(std::string("cannot read file: ") + std::strerror(errno));
    // Two backups within one second (a patch and its removal) each get a name of their own.
    fs::path target;
    Descriptor out;
    for (int n = 0; n < 100 && out.fd < 0; ++n) {
        // The first try is the plain time stamp, followed by "-1" up to "-99" while names are
        // taken.
        target = file.parent_path() / (prefix + stamp + (n == 0 ? std::string() : "-" + std::to_string(n)));
        // The copy holds the controller secret and proxy passwords: the owner's alone.
        out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out.fd < 0 && errno != EEXIST) break;
    }
    if (out.fd < 0) throw FileError(std::string("cannot create backup: ") + std::strerror(errno));
    ::fchmod(out.fd, 0600);
    char buffer[65536];
    try {
        while (true) {
            const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FileError(std::string("cannot read file: ") + std::strerror(errno));
            }
            if (n == 0) break;
            writeAll(out.fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (::fsync(out.fd) != 0) throw FileError(std::string("cannot flush backup: ") + std::strerror(errno));
    } catch (...) {
        ::unlink(target.c_str());
        throw;
    }
    // Only the newest backup stays: each older one is one more copy of the same secrets.
    std::error_code error;
    // Pruning starts only once the new copy is complete and flushed. A folder that cannot be
    // opened yields no entries, and the new backup is still returned.
    for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || entry.path() == target) continue;
        std::error_code ignored;
        if (entry.symlink_status(ignored).type() == fs::file_type::regular) fs::remove(entry.path(), ignored);
    }
    return target;
}

bool mayReplace(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return false;
    // Replacing another user's file would hand it to this user; one the user may not write stays as it is.
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & S_IWUSR) != 0;
}

// Allows a new .yaml file or one that begins with the provider header, so a user's own file is
// never approved for overwriting. A symbolic link is refused even if its target would qualify.
bool mayWriteProviderFile(const fs::path& file) {
    if (!file.filename().string().ends_with(".yaml")) return false;
    std::error_code error;
    const auto status = fs::symlink_status(file, error);
    // Tested before the error code, which may be set for a missing file too.
    if (status.type() == fs::file_type::not_found) return true;
    if (error) return false;
    if (status.type() != fs::file_type::regular) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string start(providerHeader.size(), '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    return in.gcount() == static_cast<std::streamsize>(start.size()) && start == providerHeader;
}

// Compares whole path components after resolving links and "..", so /a/bc is not inside /a/b. The
// folder itself does not count as inside: its components run out together with the path's.
bool isInside(const fs::path& path, const fs::path& folder) {
    std::error_code error;
    const fs::path p = fs::weakly_canonical(fs::absolute(path), error);
    if (error) return false;
    const fs::path f = fs::weakly_canonical(fs::absolute(folder), error);
    if (error) return false;
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    return pi != p.end();
}

}  // namespace harrowmet::ProxyFiles
