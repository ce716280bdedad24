#pragma once

struct mnl_socket;
struct nlmsghdr;

namespace harrowmet {

/// Sends one configuration request on a netfilter socket and waits for the kernel's acknowledgement;
/// false when either fails or the kernel refuses the request.
bool sendAndAck(mnl_socket* socket, nlmsghdr* message);

}  // namespace harrowmet
