/*
 * Opens the controller's WebSocket and reads it frame by frame, giving asynchronous operations the
 * look of blocking calls with a time limit. open() and receive() each start an operation whose
 * handler fills a local `done`, then call runUntil(), which runs the shared io_context until
 * `done` is set or time is up. No thread is set aside for the context: handlers run only inside
 * runUntil() or drain(). What close() posts therefore waits until a receive() in progress or the
 * destructor runs it.
 */
#include "Application/Services/ProxyBridge/ProxyConnectionFeed.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <atomic>

#include "Application/Services/ProxyBridge/ListenerOwner.h"
#include "Application/Services/ProxyBridge/ProxyControllerClient.h"

namespace harrowmet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

/// Every operation runs on the feed's own io_context, driven by the calling thread for at most the
/// operation's time limit; close() posts to it, so it is safe from another thread.
class BeastProxyFeed final : public ProxyFeed {
public:
    BeastProxyFeed(const ProxyFeedOptions& options) : options_(options), ws_(ioc_) {}

    // close() only posts its work; the first drain carries it out and gives the closing handshake
    // up to half a second. If close() was called before, this call does nothing, but the drain
    // still runs what was posted then.
    ~BeastProxyFeed() override {
        close();
        drain(std::chrono::milliseconds(500));
        // A peer that never answered the close: cut the connection and let what is pending end.
        shutSocket();
        drain(std::chrono::milliseconds(50));
    }

    void open(const ControllerEndpoint& endpoint, const std::optional<std::string>& secret) {
        // make_address() takes numeric addresses only and looks no name up, so "localhost" is
        // translated here and any other name is refused.
        const std::string address = endpoint.host == "localhost" ? "127.0.0.1" : endpoint.host;
        boost::system::error_code parseError;
        const auto ip = asio::ip::make_address(address, parseError);
        if (parseError) throw ProxyFeedError(ProxyFeedError::Kind::refused, "bad address");
        const tcp::endpoint target(ip, endpoint.port);

        // A larger message ends the read with message_too_big, which receive() reports as
        // oversized.
        ws_.read_message_max(options_.maxFrameBytes);
        // Runs when the upgrade request is built, thus after the connect handler has checked the
        // listener. It is stored in ws_, hence its own copy of the secret.
        ws_.set_option(websocket::stream_base::decorator([secret](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "Harrowmet");
            if (secret) request.set(beast::http::field::authorization, "Bearer " + *secret);
        }));
        std::optional<boost::system::error_code> done;
        bool ownerRefused = false;
        const std::string host = endpoint.hostForURL() + ":" + std::to_string(endpoint.port);
        const bool sendsSecret = secret.has_value();
        beast::get_lowest_layer(ws_).async_connect(target, [this, &done, &ownerRefused, host, address, sendsSecret,
                                                            port = endpoint.port](boost::system::error_code ec) {
            if (ec) {
                done = ec;
                return;
            }
            // The secret goes in the upgrade request: only to a listener of this user.
            if (sendsSecret && !ListenerOwner::isOwnedBy(address, port, ::geteuid())) {
                // Kept apart from `done` so that this refusal gets its own message and is not
                // taken for an access_denied from the connect itself.
                ownerRefused = true;
                done = asio::error::access_denied;
                return;
            }
            // `done` is still empty here, so runUntil() keeps going: one openTimeout covers the
            // connect and the handshake together.
            ws_.async_handshake(host, "/connections", [&done](boost::system::error_code ec2) { done = ec2; });
        });
        if (!runUntil(done, options_.openTimeout))
            throw ProxyFeedError(ProxyFeedError::Kind::refused, "opening the feed timed out");
        if (ownerRefused) throw ProxyFeedError(ProxyFeedError::Kind::refused, std::string(listenerOfAnotherUser));
        if (*done) {
            if (*done == websocket::error::upgrade_declined)
                throw ProxyFeedError(ProxyFeedError::Kind::refused, "the controller declined the feed");
            throw ProxyFeedError(ProxyFeedError::Kind::refused, "cannot open the feed: " + done->message());
        }
    }

    ProxyFeedFrame receive() override {
        if (closed_.load()) throw ProxyFeedError(ProxyFeedError::Kind::closed, "feed closed");
        // async_read() appends to the buffer; without this the previous frame would stand in front
        // of the new one.
        buffer_.clear();
        std::optional<boost::system::error_code> done;
        ws_.async_read(buffer_, [&done](boost::system::error_code ec, std::size_t) { done = ec; });
        // On a time-out runUntil() has already shut the socket, so a stalled feed cannot be read
        // further and a new one has to be opened.
        if (!runUntil(done, options_.idleTimeout)) throw ProxyFeedError(ProxyFeedError::Kind::stalled, "feed stalled");
        if (*done) {
            if (*done == websocket::error::message_too_big)
                throw ProxyFeedError(ProxyFeedError::Kind::oversized, "feed frame too large");
            // closed_ is asked as well because a read cut short by our own close() can end with
            // various codes, and none of them should count as broken.
            if (closed_.load() || *done == websocket::error::closed || *done == asio::error::eof ||
                *done == asio::error::operation_aborted || *done == asio::error::connection_reset)
                throw ProxyFeedError(ProxyFeedError::Kind::closed, "feed closed");
            throw ProxyFeedError(ProxyFeedError::Kind::broken, "feed failed: " + done->message());
        }
        ProxyFeedFrame frame;
        frame.isText = ws_.got_text();
        frame.data = beast::buffers_to_string(buffer_.data());
        return frame;
    }

    void close() override {
        // Only the first call gets past this, so the close is posted once however many threads ask
        // for it.
        if (closed_.exchange(true)) return;
        asio::post(ioc_, [this] {
            boost::system::error_code ignored;
            // Not open means that the handshake has not completed or the stream has already ended:
            // there is nobody to say goodbye to, and the socket is simply cut.
            if (ws_.is_open()) {
                ws_.async_close(websocket::close_reason(websocket::close_code::going_away),
                                [this](boost::system::error_code) { shutSocket(); });
            } else {
                shutSocket();
            }
            // A read in flight ends with the close; one that waits for ever is cut by the socket.
            (void)ignored;
        });
    }

private:
    // Errors are ignored because the socket may never have connected or may be closed already; the
    // destructor can get here a second time.
    void shutSocket() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
    }

    /// Runs the io_context until `done` is set or `limit` passed; on time-out cancels what is in
    /// flight and lets it finish.
    bool runUntil(std::optional<boost::system::error_code>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // A context that ran out of work stays stopped, and run_one_for() would return at once
        // without running anything. The same holds for the restart within the loop.
        ioc_.restart();
        while (!done) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            // One handler at a time, so that `done` is looked at after each; a finished connect,
            // for one, only starts the next step.
            ioc_.run_one_for(deadline - now);
            if (ioc_.stopped()) ioc_.restart();
        }
        if (done) return true;
        shutSocket();
        // The handlers refer to the caller's `done`, so the cancelled operation gets its turn
        // while that variable still exists. Even if it sets `done` now, the result remains a
        // time-out.
        drain(std::chrono::milliseconds(500));
        return false;
    }

    // Returns before `limit` once no work is left.
    void drain(std::chrono::milliseconds limit) {
        ioc_.restart();
        ioc_.run_for(limit);
    }

    ProxyFeedOptions options_;
    // Declared before ws_, which is built on it and has to be destroyed first.
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<ProxyFeed> BeastProxyFeedConnector::open(const ControllerEndpoint& endpoint,
                                                          const std::optional<std::string>& secret,
                                                          const ProxyFeedOptions& options) {
    // If open() throws, the unique_ptr destroys the feed, and its destructor closes the socket
    // before the error reaches the caller.
    auto feed = std::make_unique<BeastProxyFeed>(options);
    feed->open(endpoint, secret);
    return feed;
}

}  // namespace harrowmet
