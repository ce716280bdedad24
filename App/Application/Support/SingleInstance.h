#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harrowmet {

/// One running application per user. The first copy holds a lock in a private folder of the user's
/// runtime folder and listens on a socket beside it; a later copy finds the lock taken, hands its
/// request (its arguments: a link to open, whether to show the window) to the running copy over the
/// socket, and ends. The folder must be the user's own and closed to others (0700), or it is not used;
/// the running copy takes requests only from the same user.
class SingleInstance {
public:
    /// What a later copy asks of the running one.
    struct Request {
        /// The arguments it was started with, the program name left out.
        std::vector<std::string> arguments;
        friend bool operator==(const Request&, const Request&) = default;
    };

    /// How long a later copy waits for the running one to take its request.
    static constexpr std::chrono::seconds handOverTimeout{5};

    /// The folder: "harrowmet" in $XDG_RUNTIME_DIR when that is the user's own 0700 folder, else
    /// "/tmp/harrowmet-<uid>". The shared temporary folder's is named even when it is not safe (another
    /// user made it first, or opened it): `acquire` then refuses it, so that detection is never off
    /// without a word.
    static std::string defaultFolder();
    /// As defaultFolder, with the runtime folder (none: unset) and the shared temporary folder given.
    static std::string folderFor(const char* runtimeFolder, const std::string& temporaryFolder);

    enum class Outcome {
        /// This copy runs: `listen` takes the requests of later copies.
        primary,
        /// Another copy runs and took the request.
        handedOver,
        /// Another copy holds the lock but did not take the request in time.
        handOverFailed,
        /// The folder is not safe to use (not the user's own, or open to others).
        unsafeFolder,
    };

    /// Takes the lock in `folder` (made 0700 when missing) or hands `request` to the copy holding it.
    static std::pair<Outcome, std::unique_ptr<SingleInstance>> acquire(const std::string& folder,
                                                                       const Request& request);

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    /// Stops listening and gives the lock up.
    ~SingleInstance();

    /// Starts taking requests on a thread of its own; `onRequest` is called on that thread, once per
    /// request, after the sender was checked to be this user. Call once.
    void listen(std::function<void(Request)> onRequest);

private:
    SingleInstance(int lockFd, int listenFd, std::string socketPath);
    void serve();

    int lockFd_;
    int listenFd_;
    int wakeFd_;
    std::string socketPath_;
    std::function<void(Request)> onRequest_;
    std::thread thread_;
};

/// The request's bytes: each argument followed by a NUL.
std::string encodeInstanceRequest(const SingleInstance::Request& request);
/// None when the bytes do not end with a NUL.
std::optional<SingleInstance::Request> decodeInstanceRequest(const std::string& bytes);

}  // namespace harrowmet
