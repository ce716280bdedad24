#include "NetworkFilterKit/Service/AppLink.h"

#include "Platform/Concurrency/TaskHandle.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet {

namespace {

Task<void> callRequestVerdict(std::shared_ptr<XPCConnection> connection, std::string request, Clock& clock,
                              Duration timeout, AppLink::Reply reply) {
    std::optional<std::string> data;
    try {
        XPCCallResult result = co_await connection->call(std::string(AppXPCProtocol::Method::requestVerdict.name),
                                                         std::move(request), clock, timeout);
        if (result.status == XPCCallStatus::replied) data = std::move(result.payload);
    } catch (...) {
        data.reset();  // a failed call is a call without reply
    }
    reply(std::move(data));
}

}  // namespace

void SocketAppLink::requestVerdict(std::string request, Duration timeout, Reply reply) {
    // The call ends by itself: with the reply, the timeout or the connection's end.
    spawn(executor_, callRequestVerdict(connection_, std::move(request), clock_, timeout, std::move(reply)));
}

void SocketAppLink::deliverActivityEvents(std::string batch) {
    connection_->send(AppXPCProtocol::Method::deliverActivityEvents.name, batch);
}

void SocketAppLink::invalidate() { connection_->invalidate(); }

}  // namespace harrowmet
