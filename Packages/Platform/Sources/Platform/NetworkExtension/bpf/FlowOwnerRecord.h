/* The records the connect-time programs keep and the service reads: one layout for both sides. */
#ifndef HARROWMET_FLOW_OWNER_RECORD_H
#define HARROWMET_FLOW_OWNER_RECORD_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

/* A flow as its first packet leaves: ports in host order, IPv4 addresses in the first 4 bytes. A
 * datagram socket that sends without a fixed source address is kept with local address zero. */
struct hm_flow_key {
    __u64 netns_cookie;
    __u8 family;
    __u8 protocol;
    __u16 local_port;
    __u16 remote_port;
    __u16 reserved;
    __u8 local_address[16];
    __u8 remote_address[16];
};

/* The task that connected or sent. */
struct hm_flow_owner {
    __u64 socket_cookie;
    /* Of the process (its thread group leader), in boot-time ns, as /proc counts its start time. */
    __u64 start_boottime_ns;
    __u32 pid;
    __u32 uid;
    /* The process's exec generation (the kernel's self_exec_id, one more at every exec): pid and start
     * time stay the same across an exec, this does not. */
    __u32 exec_id;
    /* HM_OWNER_LEFT_AT_CLOSE, HM_OWNER_UNKNOWN, or 0. */
    __u32 flags;
    /* When a socket left it as it closed, or a packet of it was queued (CLOCK_MONOTONIC ns); 0 otherwise. */
    __u64 recorded_at_ns;
};

/* Left by a datagram socket as it closed: a live socket with the same flow, made since, is the owner. */
#define HM_OWNER_LEFT_AT_CLOSE 1u
/* Names the socket that sent, but its owner was not kept (the table of live sockets was full). */
#define HM_OWNER_UNKNOWN 2u

/* A datagram flow (as its packets leave, every address filled in) and one socket let through on it. */
struct hm_flow_socket {
    struct hm_flow_key flow;
    __u64 socket_cookie;
};

/* A TCP connection's record as it is also sent through the ring, so the service reads it from shared
 * memory instead of looking it up in the map. */
struct hm_flow_event {
    struct hm_flow_key key;
    struct hm_flow_owner owner;
};

/* The records kept by flow (TCP connects, unconnected sends, closed sockets) are held in shares: one for
 * the system accounts, one of its own for each user seen lately (HM_OWNER_SHARES - 2 of them at once),
 * and one for the users without a share of their own. A user's records push out only others in the
 * same share. A user's share is theirs while they write to it within HM_OWNER_SHARE_IDLE_NS. */
#define HM_OWNER_SHARES 32
#define HM_SYSTEM_SHARE 0
#define HM_SHARED_SHARE (HM_OWNER_SHARES - 1)
#define HM_OWNER_SHARE_CAPACITY 4096
#define HM_OWNER_SHARE_IDLE_NS (60ull * 1000 * 1000 * 1000)

/* Who holds each share: the uid plus one (0: nobody), and when it last wrote. */
struct hm_share_holder {
    __u32 uid_plus_one;
    __u32 reserved;
    __u64 last_ns;
};
struct hm_share_holders {
    struct hm_share_holder shares[HM_OWNER_SHARES];
};

#define HM_FLOW_OWNER_CAPACITY 65536
/* Sockets let through on datagram flows, kept at most (the oldest go first: such a socket's next packet
 * on its flow is then decided again). */
#define HM_FLOW_SOCKET_CAPACITY 65536
/* Datagram flows whose queued packet's sender is kept, at most. */
#define HM_QUEUED_SENDER_CAPACITY 16384
/* Bytes of the ring of TCP records (a power of two, a multiple of the page size). */
#define HM_FLOW_EVENT_RING_BYTES (256 * 1024)

#endif
