// SPDX-License-Identifier: GPL-2.0-only
/* Records, for each new outbound flow, the task that connected its socket or sent its first datagram,
 * so the packet queue's reader finds the owner with one map look-up when the flow's first packet
 * arrives. Every record is written before that packet leaves: TCP in the socket-operations callback
 * tcp_connect makes just before the SYN is sent (ports and addresses are set by then), an unconnected
 * datagram in the send hook, which runs before the packet is built. A datagram socket's connect hook
 * runs before its port is chosen: it records the owner by the socket's cookie, which the service finds
 * through sock_diag. It also counts the DNS replies delivered to sockets; each was copied to the
 * service's log before, so the service knows without a system call whether a copy may wait there. */

#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "FlowOwnerRecord.h"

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

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, HM_FLOW_OWNER_CAPACITY);
    __type(key, struct hm_flow_key);
    __type(value, struct hm_flow_owner);
} flow_owners SEC(".maps");

/* The task that connected a socket, by the socket's cookie. */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, HM_FLOW_OWNER_CAPACITY);
    __type(key, __u64);
    __type(value, struct hm_flow_owner);
} socket_owners SEC(".maps");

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
    bpf_map_update_elem(&flow_owners, &key, &owner, BPF_ANY);
    bpf_map_update_elem(&socket_owners, &owner.socket_cookie, &owner, BPF_ANY);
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

/* Any IPv4 or IPv6 socket's connect, before the kernel picks its source port: the owner by cookie. */
static __always_inline int record_connect(struct bpf_sock_addr *ctx)
{
    /* A TCP socket is recorded, cookie and all, by the socket-operations callback as it connects. */
    if (ctx->type == SOCK_STREAM)
        return 1;
    if (target_netns_cookie && bpf_get_netns_cookie(ctx) != target_netns_cookie)
        return 1;
    struct hm_flow_owner owner = {};
    owner_now(&owner);
    owner.socket_cookie = bpf_get_socket_cookie(ctx);
    bpf_map_update_elem(&socket_owners, &owner.socket_cookie, &owner, BPF_ANY);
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
    bpf_map_update_elem(&flow_owners, &key, &owner, BPF_ANY);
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
