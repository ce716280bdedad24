#include "SharedModels/Listener/ResilientXPCListener.h"

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/IPC/XPCProtocols.h"

#include <sys/stat.h>

namespace harrowmet {

namespace {

class SocketBackend final : public ResilientXPCListener::Backend {
public:
    SocketBackend(std::string folder, Executor& executor, Clock& clock)
        : folder_(std::move(folder)), executor_(executor), clock_(clock) {}

    void registerListener(std::string_view serviceName, std::weak_ptr<XPCListenerDelegate> delegate) override {
        // Never place a socket where another user could swap it.
        if (std::optional<XPCError> unusable = XPCSocketPath::prepareFolder(folder_)) {
            Log::ipc().error("Could not listen for " + std::string(serviceName) + ": " + unusable->description);
            return;
        }
        auto result = XPCListener::listen(folder_, std::string(serviceName), executor_,
                                          [delegate](XPCIncomingConnection connection) {
                                              if (auto owner = delegate.lock())
                                                  owner->shouldAcceptNewConnection(std::move(connection));
                                          },
                                          [delegate](const XPCPeerCredentials& peer) {
                                              auto owner = delegate.lock();
                                              return owner ? owner->admitPeer(peer) : XPCAdmission::refuse();
                                          });
        if (auto* error = std::get_if<XPCError>(&result)) {
            // The previous socket, if any, stays: the next probe tells whether it still works.
            Log::ipc().error("Could not listen for " + std::string(serviceName) + ": " + error->description);
            return;
        }
        std::unique_ptr<XPCListener> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(listener_, std::move(std::get<0>(result)));
            bound_ = fileAt(listener_->path());
        }
        // The new socket already holds the name, so dropping the old one leaves no gap.
    }

    void unregisterListener() override {
        std::unique_ptr<XPCListener> previous;
        std::lock_guard lock(mutex_);
        previous = std::move(listener_);
        bound_.reset();
    }

    // The registration works while the name still leads to the socket this listener bound (another
    // instance renaming its own over it, or the file's removal, is what breaks it). Told from the file
    // alone, off the connection path: a flood of connections waiting to be accepted cannot delay it.
    void probe(std::string_view serviceName, std::function<void(bool)> finish) override {
        const std::optional<std::string> path = XPCSocketPath::path(folder_, serviceName);
        std::optional<FileKey> bound;
        {
            std::lock_guard lock(mutex_);
            if (listener_) bound = bound_;
        }
        finish(path && bound && fileAt(*path) == bound);
    }

private:
    struct FileKey {
        dev_t device;
        ino_t inode;
        friend bool operator==(const FileKey&, const FileKey&) = default;
    };
    static std::optional<FileKey> fileAt(const std::string& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
        return FileKey{status.st_dev, status.st_ino};
    }

    const std::string folder_;
    Executor& executor_;
    Clock& clock_;
    std::mutex mutex_;
    std::unique_ptr<XPCListener> listener_;
    std::optional<FileKey> bound_;  // the socket file as bound
};

}  // namespace

std::unique_ptr<ResilientXPCListener::Backend> ResilientXPCListener::socketBackend(std::string socketFolder,
                                                                                   Executor& executor, Clock& clock) {
    return std::make_unique<SocketBackend>(std::move(socketFolder), executor, clock);
}

}  // namespace harrowmet
