#pragma once

#include "Platform/Concurrency/Subscription.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace harrowmet {

/// A list of observers called synchronously, in connection order, with each emitted value. Belongs to
/// one executor: connect, emit and disconnect from that executor only. An observer may connect or
/// disconnect observers (itself included) while being called: observers connected during an emission
/// are not called by it, and disconnected ones are not called after disconnection.
template <class... Args>
class Signal {
public:
    using Observer = std::function<void(const Args&...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    Subscription connect(Observer observer) {
        auto connection = std::make_shared<Connection>(Connection{std::move(observer), true});
        state_->connections.push_back(connection);
        std::weak_ptr<State> weakState = state_;
        std::weak_ptr<Connection> weakConnection = connection;
        return Subscription([weakState, weakConnection] {
            std::shared_ptr<Connection> connection = weakConnection.lock();
            if (!connection) return;
            connection->connected = false;
            if (std::shared_ptr<State> state = weakState.lock()) {
                std::erase(state->connections, connection);
            }
        });
    }

    void emit(const Args&... args) const {
        // A copy, so that observers may change the list while it is walked.
        std::vector<std::shared_ptr<Connection>> connections = state_->connections;
        for (const auto& connection : connections) {
            if (connection->connected) connection->observer(args...);
        }
    }

    std::size_t observerCount() const { return state_->connections.size(); }

private:
    struct Connection {
        Observer observer;
        bool connected;
    };
    struct State {
        std::vector<std::shared_ptr<Connection>> connections;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace harrowmet
