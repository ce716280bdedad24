/*
 * Turns a netlink request into one send and one checked reply.
 */
#include "Platform/NetworkExtension/NetlinkRequest.h"

#include <cstddef>
#include <sys/types.h>

#include <libmnl/libmnl.h>

namespace harrowmet {

bool sendAndAck(mnl_socket* socket, nlmsghdr* message) {
    // Without this flag the kernel is silent on success, leaving the receive below waiting.
    message->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) return false;
    char buffer[8192];
    const ssize_t n = mnl_socket_recvfrom(socket, buffer, sizeof buffer);
    if (n < 0) return false;
    // Negative for a kernel error code or a mismatched sequence or port id.
    return mnl_cb_run(buffer, std::size_t(n), message->nlmsg_seq, mnl_socket_get_portid(socket), nullptr, nullptr) >= 0;
}

}  // namespace harrowmet
