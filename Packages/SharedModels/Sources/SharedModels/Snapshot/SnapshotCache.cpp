#include "SharedModels/Snapshot/SnapshotCache.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

namespace fs = std::filesystem;

namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

/// Which file a path named when it was read: a replaced cache is a new file (rename), a file
/// changed in place has new times.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileStamp of(const struct stat& s) { return {s.st_dev, s.st_ino, s.st_size, s.st_mtim, s.st_ctim}; }
    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
               a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
};

/// What is known of each cache file this process has read or written. Reading and decoding a
/// cache of thousands of rules takes far longer than writing one, and store() only needs to know
/// the version of the file that is there; the file it wrote or read last is not decoded again.
/// It also keeps an unusable file from being reported again on every load.
struct KnownFile {
    FileStamp stamp;
    std::optional<std::uint64_t> version;  // none: the file does not decode (and was reported)
};

class KnownFiles {
public:
    static KnownFiles& shared() {
        static KnownFiles files;
        return files;
    }
    std::optional<KnownFile> lookup(const fs::path& path) {
        const std::lock_guard lock(mutex_);
        const auto it = files_.find(path.native());
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    void remember(const fs::path& path, KnownFile file) {
        const std::lock_guard lock(mutex_);
        files_.insert_or_assign(path.native(), file);
    }
    /// True the first time this error is seen for the path since it last opened.
    bool firstOpenError(const fs::path& path, int error) {
        const std::lock_guard lock(mutex_);
        auto [it, inserted] = openErrors_.try_emplace(path.native(), error);
        if (!inserted && it->second == error) return false;
        it->second = error;
        return true;
    }
    void opened(const fs::path& path) {
        const std::lock_guard lock(mutex_);
        openErrors_.erase(path.native());
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, KnownFile> files_;
    std::unordered_map<std::string, int> openErrors_;
};

/// The open cache file, or none when it is missing or cannot be opened (reported once).
std::optional<std::pair<FileDescriptor, FileStamp>> openCache(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    int error = 0;
    if (!fd)
        error = errno;
    else if (::fstat(fd.get(), &info) != 0)
        error = errno;
    else if (!S_ISREG(info.st_mode))
        error = EISDIR;
    if (error == 0) {
        KnownFiles::shared().opened(path);
        return std::make_pair(std::move(fd), FileStamp::of(info));
    }
    if (error != ENOENT && KnownFiles::shared().firstOpenError(path, error))
        Log::policy().warning("Snapshot cache " + path.string() + " cannot be read, treated as absent: " +
                              std::generic_category().message(error));
    return std::nullopt;
}

/// The whole file; none when reading fails.
std::optional<std::string> readAll(int fd, off_t sizeHint) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(sizeHint > 0 ? sizeHint : 0) + 1);
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

/// The whole file's bytes, or the read's errno.
struct FileContents {
    std::optional<std::string> bytes;
    int error = 0;
};

FileContents readContents(int fd, const FileStamp& stamp) {
    FileContents contents;
    contents.bytes = readAll(fd, stamp.size);
    if (!contents.bytes) contents.error = errno;
    return contents;
}

/// Decodes a cache file's contents; an unusable file is remembered and reported once.
std::optional<SnapshotEnvelope> decodeCache(const fs::path& path, const FileContents& contents, const FileStamp& stamp) {
    std::string problem;
    if (contents.bytes) {
        try {
            SnapshotEnvelope envelope = SnapshotEnvelope::decode(*contents.bytes);
            KnownFiles::shared().remember(path, {stamp, envelope.version()});
            return envelope;
        } catch (const DecodeError& error) {
            problem = "does not decode: " + std::string(error.what());
        }
    } else {
        problem = "cannot be read: " + std::generic_category().message(contents.error);
    }
    const auto known = KnownFiles::shared().lookup(path);
    const bool reported = known && known->stamp == stamp && !known->version;
    KnownFiles::shared().remember(path, {stamp, std::nullopt});
    if (!reported) Log::policy().warning("Snapshot cache " + path.string() + " " + problem + "; treated as absent");
    return std::nullopt;
}

/// Creates the folder and any missing folders above it with 0700.
void createFolders(const fs::path& folder) {
    fs::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (::mkdir(partial.c_str(), folderMode) != 0 && errno != EEXIST)
            fail(errno, "Cannot create the snapshot cache folder " + partial.string());
    }
}

void writeAll(int fd, std::string_view bytes, const fs::path& file) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "Cannot write " + file.string());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

/// A name for the temporary file beside the cache; the random part keeps the two services (and a
/// left-over file of a crash) from colliding.
std::string temporaryName(const std::string& fileName) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "." + fileName + ".";
    std::uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) name += digits[bits & 0xf];
    return name + ".tmp";
}

/// Removes temporary files that a crash or power loss left between their creation and the rename.
/// A store takes well under a second, so a file of an hour ago belongs to no writer any more.
void removeAbandonedTemporaries(const fs::path& folder, const std::string& fileName) {
    const std::string prefix = "." + fileName + ".";
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        std::error_code ignored;
        const auto modified = fs::last_write_time(it->path(), ignored);
        if (!ignored && modified < cutoff) fs::remove(it->path(), ignored);
    }
}

}  // namespace

SnapshotCache SnapshotCache::privileged() { return SnapshotCache(fs::path(privilegedFolder) / fileName); }

std::optional<SnapshotEnvelope> SnapshotCache::load() const {
    auto opened = openCache(fileURL_);
    if (!opened) return std::nullopt;
    return decodeCache(fileURL_, readContents(opened->first.get(), opened->second), opened->second);
}

bool SnapshotCache::store(const SnapshotEnvelope& envelope) const { return storeText(envelope, std::nullopt); }

bool SnapshotCache::store(const SnapshotEnvelope& envelope, std::string_view text) const {
    return storeText(envelope, text);
}

bool SnapshotCache::storeText(const SnapshotEnvelope& envelope, std::optional<std::string_view> given) const {
    // The envelope's text: the one given, else encoded once when first needed.
    std::optional<std::string> encoded;
    std::optional<std::string_view> chosen = given;
    const auto text = [&]() -> std::string_view {
        if (!chosen) chosen = *(encoded = envelope.encoded());
        return *chosen;
    };

    // 1. The cached version: the one last seen in this very file; else, when the file holds this
    //    envelope's very text (the other service stored it first), the same version; else the file
    //    decoded. Decoding thousands of rules costs more than encoding them.
    if (auto opened = openCache(fileURL_)) {
        const FileStamp& stamp = opened->second;
        std::optional<std::uint64_t> cached;
        const auto known = KnownFiles::shared().lookup(fileURL_);
        if (known && known->stamp == stamp) {
            cached = known->version;
        } else {
            const FileContents contents = readContents(opened->first.get(), stamp);
            if (contents.bytes && *contents.bytes == text()) {
                KnownFiles::shared().remember(fileURL_, {stamp, envelope.version()});
                return false;
            }
            if (const auto current = decodeCache(fileURL_, contents, stamp)) cached = current->version();
        }
        if (cached && *cached >= envelope.version()) return false;
    }

    // 2. The folder, owner only, even when it existed with other permissions.
    const fs::path folder = fileURL_.has_parent_path() ? fileURL_.parent_path() : fs::path(".");
    createFolders(folder);
    const FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) fail(errno, "Cannot open the snapshot cache folder " + folder.string());
    if (::fchmod(folderFd.get(), folderMode) != 0) fail(errno, "Cannot restrict " + folder.string());

    // 3. Encoded before anything is created, so that an encoder error leaves nothing behind.
    const std::string_view bytes = text();

    // 4. A temporary file, owner only from its creation, written and flushed before it replaces the
    //    cache; then the folder, so that the rename survives a power loss.
    const std::string name = fileURL_.filename().string();
    std::string temporary;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temporary = temporaryName(name);
        fd = FileDescriptor(
            ::openat(folderFd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode));
        if (!fd && errno != EEXIST) fail(errno, "Cannot create a temporary file in " + folder.string());
    }
    if (!fd) fail(EEXIST, "Cannot create a temporary file in " + folder.string());
    const fs::path temporaryPath = folder / temporary;
    // Until the rename, a failure removes the temporary file and leaves the cache as it was.
    bool renamed = false;
    struct RemoveUnlessRenamed {
        int folder;
        const std::string& name;
        const bool& renamed;
        ~RemoveUnlessRenamed() {
            if (!renamed) ::unlinkat(folder, name.c_str(), 0);
        }
    } cleanup{folderFd.get(), temporary, renamed};

    // 5. The file's permissions, set exactly (the creation mode is narrowed by the umask only).
    if (::fchmod(fd.get(), fileMode) != 0) fail(errno, "Cannot restrict " + temporaryPath.string());
    writeAll(fd.get(), bytes, temporaryPath);
    if (::fsync(fd.get()) != 0) fail(errno, "Cannot flush " + temporaryPath.string());
    if (stepHook_) stepHook_(WriteStep::temporaryWritten, temporaryPath);

    if (::renameat(folderFd.get(), temporary.c_str(), folderFd.get(), name.c_str()) != 0)
        fail(errno, "Cannot replace " + fileURL_.string());
    renamed = true;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0) KnownFiles::shared().remember(fileURL_, {FileStamp::of(info), envelope.version()});
    if (::fsync(folderFd.get()) != 0) fail(errno, "Cannot flush the folder " + folder.string());
    if (stepHook_) stepHook_(WriteStep::replaced, temporaryPath);
    removeAbandonedTemporaries(folder, name);
    return true;
}

void SnapshotCache::clear() const { ::unlink(fileURL_.c_str()); }

}  // namespace harrowmet
