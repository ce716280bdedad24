// SPDX-License-Identifier: GPL-2.0-only
/* Records, for each new outbound flow, the task that connected its socket or sent its first datagram,
 * so the packet queue's reader finds the owner when the flow's first packet arrives. Every record is
 * written before that packet leaves: TCP in the socket-operations callback tcp_connect makes just before
 * the SYN is sent (ports and addresses are set by then), an unconnected datagram in the send hook, which
 * runs before the packet is built. The owner of every socket also lives with the socket itself
 * (socket-local storage): set as it is made, again at each connect and unconnected send. Nothing another
 * user does can push it out, and the service reads it through sock_diag. A datagram socket closed
 * before its packet is decided leaves its connected flow's record by the flow as it goes. It also
 * counts the DNS replies delivered to sockets; each was copied to the service's log before, so the
 * service knows without a system call whether a copy may wait there. */

#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "FlowOwnerRecord.h"

extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym;

#define AF_INET 2
#define AF_INET6 10
#define AF_UNSPEC 0
#define SOCK_STREAM 1
#define SOCK_DGRAM 2

char LICENSE[] SEC("license") = "GPL";

/* Set before loading: the network namespace whose flows count (0: every one). */
const volatile __u64 target_netns_cookie = 0;

/* DNS replies (UDP from port 53) delivered to this namespace's sockets so far. */
__u64 dns_replies = 0;
/* TCP records that found the ring full: the service's copies may then be out of date. */
__u64 flow_events_lost = 0;

/* Each TCP record once more, in the order written, for the service to copy without a system call. */
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, HM_FLOW_EVENT_RING_BYTES);
} flow_events SEC(".maps");

/* Set before loading: the first uid of a user (lower ones are system accounts). */
const volatile __u32 first_user_uid = 1000;

/* One share of the records kept by flow; the service makes them and puts them in flow_owner_shares. */
struct hm_owner_share {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, HM_OWNER_SHARE_CAPACITY);
    __type(key, struct hm_flow_key);
    __type(value, struct hm_flow_owner);
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __uint(max_entries, HM_OWNER_SHARES);
    __type(key, __u32);
    __array(values, struct hm_owner_share);
} flow_owner_shares SEC(".maps");

/* Who holds which share; the service reads it from shared memory to find a uid's share. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(map_flags, BPF_F_MMAPABLE);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct hm_share_holders);
} share_holders SEC(".maps");

/* The share the records of a socket of `uid` go to: the system accounts', the user's own (taken now
 * when the user has none and one lies idle), or the one of users without their own. */
static __always_inline void *share_of(__u32 uid)
{
    __u32 index = HM_SHARED_SHARE;
    if (uid < first_user_uid) {
        index = HM_SYSTEM_SHARE;
    } else if (uid != 0xffffffff) {
        __u32 zero = 0;
        struct hm_share_holders *holders = bpf_map_lookup_elem(&share_holders, &zero);
        if (holders) {
            const __u64 now = bpf_ktime_get_ns();
            int found = -1, idle = -1;
            for (int i = 1; i < HM_SHARED_SHARE; ++i) {
                struct hm_share_holder *holder = &holders->shares[i];
                if (holder->uid_plus_one == uid + 1) {
                    found = i;
                    break;
                }
                if (idle < 0 && (holder->uid_plus_one == 0 || now - holder->last_ns > HM_OWNER_SHARE_IDLE_NS))
                    idle = i;
            }
            /* Another user's share idle that long holds no record any packet still waits for. */
            if (found < 0 && idle > 0) {
                found = idle;
                holders->shares[idle & (HM_OWNER_SHARES - 1)].uid_plus_one = uid + 1;
            }
            if (found > 0) {
                index = (__u32)found;
                holders->shares[found & (HM_OWNER_SHARES - 1)].last_ns = now;
            }
        }
    }
    return bpf_map_lookup_elem(&flow_owner_shares, &index);
}

/* The socket's own uid (its maker's), as the packet queue reports it with the packet. */
static __always_inline __u32 socket_uid(const void *sk)
{
    const struct sock *socket = bpf_rdonly_cast(sk, bpf_core_type_id_kernel(struct sock));
    return socket->sk_uid.val;
}

/* Keeps a record by flow, in the share of the socket's user. */
static __always_inline void keep_by_flow(const void *sk, const struct hm_flow_key *key, const struct hm_flow_owner *owner)
{
    void *share = share_of(socket_uid(sk));
    if (share)
        bpf_map_update_elem(share, key, owner, BPF_ANY);
}

/* The task that made, connected or last sent from a socket, kept with the socket: it goes only when
 * the socket does, so no flood of other sockets can evict it. */
struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct hm_flow_owner);
} socket_owners SEC(".maps");

/* The same owners by socket cookie, for the service to read without a descriptor of the socket: an
 * entry goes only when its socket is released. Full (more live sockets than it holds), a new socket is
 * left out, never another's pushed out; the service then reads the socket's own storage. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, HM_FLOW_OWNER_CAPACITY);
    __type(key, __u64);
    __type(value, struct hm_flow_owner);
} live_socket_owners SEC(".maps");

static __always_inline void owner_now(struct hm_flow_owner *owner)
{
    const __u64 id = bpf_get_current_pid_tgid();
    owner->pid = id >> 32;
    owner->uid = (__u32)bpf_get_current_uid_gid();
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    owner->start_boottime_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    /* The thread that execs becomes the group leader before the count goes up. */
    owner->exec_id = (__u32)BPF_CORE_READ(task, group_leader, self_exec_id);
}

static __always_inline int is_v4_mapped(const __u32 *address)
{
    return address[0] == 0 && address[1] == 0 && address[2] == bpf_htonl(0x0000ffff);
}

#define BPF_SOCK_OPS_TCP_CONNECT 3

/* Called from tcp_connect on the connecting task, before the SYN leaves. */
SEC("sockops")
int hm_tcp_connect(struct bpf_sock_ops *ctx)
{
    if (ctx->op != BPF_SOCK_OPS_TCP_CONNECT)
        return 1;
    struct hm_flow_key key = {};
    key.netns_cookie = bpf_get_netns_cookie(ctx);
    if (target_netns_cookie && key.netns_cookie != target_netns_cookie)
        return 1;
    key.protocol = 6; /* IPPROTO_TCP */
    key.local_port = ctx->local_port;
    /* In network order, in the upper half of the field on little-endian machines. */
    const __u32 remote_port = ctx->remote_port;
    key.remote_port = bpf_ntohs(remote_port > 0xffff ? remote_port >> 16 : remote_port);
    if (ctx->family == AF_INET6) {
        const __u32 remote[4] = {ctx->remote_ip6[0], ctx->remote_ip6[1], ctx->remote_ip6[2], ctx->remote_ip6[3]};
        const __u32 local[4] = {ctx->local_ip6[0], ctx->local_ip6[1], ctx->local_ip6[2], ctx->local_ip6[3]};
        if (is_v4_mapped(remote)) {
            /* An IPv6 socket talking to an IPv4-mapped address sends IPv4 packets. */
            key.family = AF_INET;
            __builtin_memcpy(key.local_address, &local[3], 4);
            __builtin_memcpy(key.remote_address, &remote[3], 4);
        } else {
            key.family = AF_INET6;
            __builtin_memcpy(key.local_address, local, 16);
            __builtin_memcpy(key.remote_address, remote, 16);
        }
    } else if (ctx->family == AF_INET) {
        const __u32 local = ctx->local_ip4, remote = ctx->remote_ip4;
        key.family = AF_INET;
        __builtin_memcpy(key.local_address, &local, 4);
        __builtin_memcpy(key.remote_address, &remote, 4);
    } else {
        return 1;
    }
    struct hm_flow_owner owner = {};
    owner_now(&owner);
    owner.socket_cookie = bpf_get_socket_cookie(ctx);
    struct bpf_sock *sk = ctx->sk;
    if (sk) {
        keep_by_flow(sk, &key, &owner);
        struct hm_flow_owner *kept = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (kept)
            *kept = owner;
        bpf_map_update_elem(&live_socket_owners, &owner.socket_cookie, &owner, BPF_ANY);
    }
    /* After the map: a copy the service reads is never newer than the map's record. */
    struct hm_flow_event *event = bpf_ringbuf_reserve(&flow_events, sizeof(*event), 0);
    if (!event) {
        __sync_fetch_and_add(&flow_events_lost, 1);
        return 1;
    }
    event->key = key;
    event->owner = owner;
    /* Nobody sleeps on the ring: the service takes the records as it looks a flow up. A wake-up would
     * queue an interrupt on the connecting task's processor at every connect. */
    bpf_ringbuf_submit(event, BPF_RB_NO_WAKEUP);
    return 1;
}

/* The task now becomes the owner the socket keeps. */
static __always_inline void keep_owner(struct bpf_sock *sk, __u64 cookie)
{
    struct hm_flow_owner *kept = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!kept)
        return;
    owner_now(kept);
    kept->socket_cookie = cookie;
    struct hm_flow_owner copy = *kept;
    bpf_map_update_elem(&live_socket_owners, &cookie, &copy, BPF_ANY);
}

/* Every IPv4 and IPv6 socket as it is made (ping and raw sockets too, which no send hook sees): its
 * maker owns it until it connects or sends. */
SEC("cgroup/sock_create")
int hm_sock_create(struct bpf_sock *ctx)
{
    if (ctx->family != AF_INET && ctx->family != AF_INET6)
        return 1;
    if (target_netns_cookie && bpf_get_netns_cookie(ctx) != target_netns_cookie)
        return 1;
    keep_owner(ctx, bpf_get_socket_cookie(ctx));
    return 1;
}

/* Any IPv4 or IPv6 socket's connect, before the kernel picks its source port (ping sockets too). */
static __always_inline int record_connect(struct bpf_sock_addr *ctx)
{
    /* A TCP socket is recorded by the socket-operations callback as it connects. */
    if (ctx->type == SOCK_STREAM)
        return 1;
    if (target_netns_cookie && bpf_get_netns_cookie(ctx) != target_netns_cookie)
        return 1;
    struct bpf_sock *sk = ctx->sk;
    if (sk)
        keep_owner(sk, bpf_get_socket_cookie(ctx));
    return 1;
}

SEC("cgroup/connect4")
int hm_connect4(struct bpf_sock_addr *ctx)
{
    return record_connect(ctx);
}

SEC("cgroup/connect6")
int hm_connect6(struct bpf_sock_addr *ctx)
{
    return record_connect(ctx);
}

/* An unconnected datagram socket's send names its destination; the socket is bound to its port by
 * now. The source address is the one given with the message, else the bound one, else left zero
 * (the route chooses it later). */
static __always_inline void record_send(struct bpf_sock_addr *ctx, int family)
{
    struct bpf_sock *sk = ctx->sk;
    if (!sk)
        return;
    struct hm_flow_key key = {};
    key.netns_cookie = bpf_get_netns_cookie(ctx);
    if (target_netns_cookie && key.netns_cookie != target_netns_cookie)
        return;
    key.family = family;
    key.protocol = ctx->protocol;
    key.local_port = sk->src_port;
    key.remote_port = bpf_ntohs(ctx->user_port);
    if (family == AF_INET) {
        __u32 local = ctx->msg_src_ip4;
        if (!local)
            local = sk->src_ip4;
        const __u32 remote = ctx->user_ip4;
        __builtin_memcpy(key.local_address, &local, 4);
        __builtin_memcpy(key.remote_address, &remote, 4);
    } else {
        __u32 local[4] = {ctx->msg_src_ip6[0], ctx->msg_src_ip6[1], ctx->msg_src_ip6[2], ctx->msg_src_ip6[3]};
        if (!(local[0] | local[1] | local[2] | local[3])) {
            local[0] = sk->src_ip6[0];
            local[1] = sk->src_ip6[1];
            local[2] = sk->src_ip6[2];
            local[3] = sk->src_ip6[3];
        }
        const __u32 remote[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
        __builtin_memcpy(key.local_address, local, 16);
        __builtin_memcpy(key.remote_address, remote, 16);
    }
    struct hm_flow_owner owner = {};
    owner_now(&owner);
    owner.socket_cookie = bpf_get_socket_cookie(ctx);
    keep_by_flow(sk, &key, &owner);
    struct hm_flow_owner *kept = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (kept)
        *kept = owner;
    bpf_map_update_elem(&live_socket_owners, &owner.socket_cookie, &owner, BPF_ANY);
}

SEC("cgroup/sendmsg4")
int hm_sendmsg4(struct bpf_sock_addr *ctx)
{
    record_send(ctx, AF_INET);
    return 1;
}

SEC("cgroup/sendmsg6")
int hm_sendmsg6(struct bpf_sock_addr *ctx)
{
    record_send(ctx, AF_INET6);
    return 1;
}

/* Connected datagram flows whose socket closed: the service forgets their conntrack entries, which
 * would otherwise let another socket's packets on the same addresses and ports pass undecided. */
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 64 * 1024);
} closed_datagram_flows SEC(".maps");

/* Closed datagram flows that found the ring full. */
__u64 closed_datagram_flows_lost = 0;

/* A datagram socket as it closes: sock_diag no longer finds it, while a packet it sent on its connected
 * flow may still wait in the queue. Its owner is left by that flow (a connected send passes no send
 * hook); unconnected sends were recorded by flow as they were made. */
SEC("cgroup/sock_release")
int hm_sock_release(struct bpf_sock *ctx)
{
    if (ctx->family != AF_INET && ctx->family != AF_INET6)
        return 1;
    const __u64 cookie = bpf_get_socket_cookie(ctx);
    bpf_map_delete_elem(&live_socket_owners, &cookie);
    if (ctx->type == SOCK_STREAM)
        return 1;
    struct hm_flow_key key = {};
    key.netns_cookie = bpf_get_netns_cookie(ctx);
    if (target_netns_cookie && key.netns_cookie != target_netns_cookie)
        return 1;
    struct hm_flow_owner *kept = bpf_sk_storage_get(&socket_owners, ctx, 0, 0);
    if (!kept)
        return 1;
    /* A release hook may not read the socket's addresses through its context: the socket itself,
     * read only. */
    const struct sock *sk = bpf_rdonly_cast(ctx, bpf_core_type_id_kernel(struct sock));
    key.family = ctx->family;
    key.protocol = ctx->protocol;
    key.local_port = sk->__sk_common.skc_num;
    key.remote_port = bpf_ntohs(sk->__sk_common.skc_dport);
    if (ctx->family == AF_INET) {
        const __u32 local = sk->__sk_common.skc_rcv_saddr, remote = sk->__sk_common.skc_daddr;
        __builtin_memcpy(key.local_address, &local, 4);
        __builtin_memcpy(key.remote_address, &remote, 4);
    } else {
        __u32 local[4], remote[4];
        for (int i = 0; i < 4; ++i) {
            local[i] = sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr32[i];
            remote[i] = sk->__sk_common.skc_v6_daddr.in6_u.u6_addr32[i];
        }
        __builtin_memcpy(key.local_address, local, 16);
        __builtin_memcpy(key.remote_address, remote, 16);
    }
    /* An unconnected datagram socket's sends were recorded by flow as they were made; an unconnected
     * ping socket is left by its echo identifier alone (remote address zero). */
    if (!key.remote_port && key.protocol != 1 /* IPPROTO_ICMP */ && key.protocol != 58 /* IPPROTO_ICMPV6 */)
        return 1;
    struct hm_flow_owner owner = *kept;
    owner.flags = HM_OWNER_LEFT_AT_CLOSE;
    owner.recorded_at_ns = bpf_ktime_get_ns();
    keep_by_flow(ctx, &key, &owner);
    if (key.remote_port && (key.protocol == 17 /* UDP */ || key.protocol == 136 /* UDP-Lite */)) {
        struct hm_flow_key *closed = bpf_ringbuf_reserve(&closed_datagram_flows, sizeof(*closed), 0);
        if (!closed) {
            __sync_fetch_and_add(&closed_datagram_flows_lost, 1);
            return 1;
        }
        *closed = key;
        bpf_ringbuf_submit(closed, 0);
    }
    return 1;
}

/* A packet as it is delivered to a socket (after the input rules copied it to the log). Counts UDP
 * from port 53; never drops anything. */
SEC("cgroup_skb/ingress")
int hm_dns_reply(struct __sk_buff *skb)
{
    __u8 first = 0, protocol = 0;
    __u16 port = 0;
    __u32 at = 0;
    if (bpf_skb_load_bytes(skb, 0, &first, 1))
        return 1;
    if ((first >> 4) == 4) {
        if (bpf_skb_load_bytes(skb, 9, &protocol, 1))
            return 1;
        at = (first & 0x0f) * 4;
    } else if ((first >> 4) == 6) {
        if (bpf_skb_load_bytes(skb, 6, &protocol, 1))
            return 1;
        at = 40;
    }
    if (protocol != 17 /* IPPROTO_UDP */ || bpf_skb_load_bytes(skb, at, &port, 2) || port != bpf_htons(53))
        return 1;
    __sync_fetch_and_add(&dns_replies, 1);
    return 1;
}

/* Sockets let through on datagram flows. A conntrack entry is of addresses and ports, and lets every
 * later packet with them pass as established, whichever socket sends it: a second socket on the same
 * local port (SO_REUSEADDR, or the port taken again once the first closed) would send unjudged. The
 * packet filter asks the programs below of each established datagram that leaves: one from a socket
 * not let through on its flow is queued and decided for that socket. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, HM_FLOW_SOCKET_CAPACITY);
    __type(key, struct hm_flow_socket);
    __type(value, __u8);
} flow_sockets SEC(".maps");

/* The socket whose datagram the packet filter queued last on each flow (new, or established but not let
 * through on it), by the flow: the service reads the sender of a queued packet here, exactly, however
 * many sockets share its addresses and ports. Kept apart from the records every send and close writes,
 * so that those cannot push it out while its packet waits. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, HM_QUEUED_SENDER_CAPACITY);
    __type(key, struct hm_flow_key);
    __type(value, struct hm_flow_owner);
} queued_senders SEC(".maps");

#define HM_NOT_DATAGRAM 0
#define HM_DATAGRAM 1
/* IPv6 whose next header is not one read here (extension headers): decided, never passed unread. */
#define HM_UNREAD 2

/* The flow of a packet leaving (its network header first): UDP, UDP-Lite and ICMP echo requests (the
 * identifier stands as the local port, as the queue reads it). */
static __always_inline int datagram_flow(struct __sk_buff *skb, struct hm_flow_key *key)
{
    __u8 header[40];
    __u32 at = 0;
    __u8 protocol = 0;
    if (bpf_skb_load_bytes(skb, 0, header, 20))
        return HM_NOT_DATAGRAM;
    if ((header[0] >> 4) == 4) {
        key->family = AF_INET;
        protocol = header[9];
        at = (header[0] & 0x0f) * 4;
        __builtin_memcpy(key->local_address, &header[12], 4);
        __builtin_memcpy(key->remote_address, &header[16], 4);
    } else if ((header[0] >> 4) == 6) {
        if (bpf_skb_load_bytes(skb, 0, header, 40))
            return HM_NOT_DATAGRAM;
        key->family = AF_INET6;
        protocol = header[6];
        at = 40;
        __builtin_memcpy(key->local_address, &header[8], 16);
        __builtin_memcpy(key->remote_address, &header[24], 16);
        if (protocol != 17 && protocol != 136 && protocol != 58 && protocol != 6)
            return HM_UNREAD;
    } else {
        return HM_NOT_DATAGRAM;
    }
    __u8 transport[6];
    if (bpf_skb_load_bytes(skb, at, transport, 6))
        return HM_NOT_DATAGRAM;
    key->protocol = protocol;
    key->netns_cookie = target_netns_cookie;
    if (protocol == 17 /* UDP */ || protocol == 136 /* UDP-Lite */) {
        key->local_port = (__u16)transport[0] << 8 | transport[1];
        key->remote_port = (__u16)transport[2] << 8 | transport[3];
        return HM_DATAGRAM;
    }
    if ((protocol == 1 && key->family == AF_INET && transport[0] == 8) ||
        (protocol == 58 && key->family == AF_INET6 && transport[0] == 128)) {
        key->local_port = (__u16)transport[4] << 8 | transport[5];
        return HM_DATAGRAM;
    }
    return HM_NOT_DATAGRAM;
}

/* Run by the packet filter on each new datagram flow that passed its decision: its socket is let
 * through on it. Matches nothing. */
SEC("socket")
int hm_admit_datagram(struct __sk_buff *skb)
{
    struct hm_flow_socket entry = {};
    entry.socket_cookie = bpf_get_socket_cookie(skb);
    if (!entry.socket_cookie || datagram_flow(skb, &entry.flow) != HM_DATAGRAM)
        return 0;
    const __u8 admitted = 1;
    bpf_map_update_elem(&flow_sockets, &entry, &admitted, BPF_ANY);
    return 0;
}

/* The sending socket's owner, left by the flow for the service as its packet is queued. */
static __always_inline void leave_sender(const struct hm_flow_socket *entry)
{
    struct hm_flow_owner owner = {};
    const struct hm_flow_owner *kept = bpf_map_lookup_elem(&live_socket_owners, &entry->socket_cookie);
    if (kept)
        owner = *kept;
    else
        owner.flags = HM_OWNER_UNKNOWN;
    owner.socket_cookie = entry->socket_cookie;
    owner.recorded_at_ns = bpf_ktime_get_ns();
    bpf_map_update_elem(&queued_senders, &entry->flow, &owner, BPF_ANY);
}

/* Run by the packet filter on each new datagram flow's packet as it is queued: names its socket. */
SEC("socket")
int hm_datagram_sender(struct __sk_buff *skb)
{
    struct hm_flow_socket entry = {};
    entry.socket_cookie = bpf_get_socket_cookie(skb);
    if (entry.socket_cookie && datagram_flow(skb, &entry.flow) == HM_DATAGRAM)
        leave_sender(&entry);
    return 0;
}

/* Run by the packet filter on each established datagram leaving: matches (the packet is queued) when
 * its socket was not let through on its flow, and names that socket. */
SEC("socket")
int hm_foreign_datagram(struct __sk_buff *skb)
{
    struct hm_flow_socket entry = {};
    entry.socket_cookie = bpf_get_socket_cookie(skb);
    /* The kernel's own packets (no socket) are not a program's. */
    if (!entry.socket_cookie)
        return 0;
    const int read = datagram_flow(skb, &entry.flow);
    if (read == HM_NOT_DATAGRAM)
        return 0;
    if (read == HM_UNREAD)
        return 1;
    if (bpf_map_lookup_elem(&flow_sockets, &entry))
        return 0;
    leave_sender(&entry);
    return 1;
}
