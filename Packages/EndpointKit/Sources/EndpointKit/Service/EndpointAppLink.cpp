/*
 * Carries asks and activity batches to the application over one accepted connection: an ask waits
 * for its reply, a batch is sent one-way.
 */
#include "EndpointKit/Service/EndpointAppLink.h"

#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet {

namespace {

// The coroutine holds its own share of the connection, so a waiting ask does not need the link
// object; the clock is a plain reference and must outlive the wait.
Task<std::optional<std::string>> callRequestVerdict(std::shared_ptr<XPCConnection> connection, std::string request,
                                                    Clock& clock) {
    Task<XPCCallResult> call = connection->call(std::string(AppXPCProtocol::Method::requestVerdict.name),
                                                std::move(request), clock, SocketEndpointAppLink::callLimit);
    XPCCallResult result = co_await std::move(call);
    if (result.status != XPCCallStatus::replied) co_return std::nullopt;
    co_return std::move(result.payload);
}

}  // namespace

Task<std::optional<std::string>> SocketEndpointAppLink::requestVerdict(std::string request) {
    return callRequestVerdict(connection_, std::move(request), clock_);
}

void SocketEndpointAppLink::deliverActivityEvents(std::string batch) {
    connection_->send(AppXPCProtocol::Method::deliverActivityEvents.name, batch);
}

}  // namespace harrowmet
