// SPDX-License-Identifier: GPL-2.0-only
/* The kernel's news of every process's fork, exec and exit, in one ring in the order they happened, for
 * the services' process lineages. An exec names the file the kernel loaded as it happens (device, inode,
 * and the path walked from its name up through the mounts), so a program that execs again at once is
 * still known for the image it left: read later, the process would name only its newest program. */

#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "ProcessNewsRecord.h"

char LICENSE[] SEC("license") = "GPL";

/* News that found the ring full: the service then reads the process table again. */
__u64 process_news_lost = 0;

/* Every fork (of a thread too), exec and exit this program saw, counted once its news are in the ring
 * (or lost): while it stands still the reader knows that no process or thread was made since it looked,
 * without a system call. */
__u64 process_news_told = 0;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, HM_PROCESS_NEWS_RING_BYTES);
} process_news SEC(".maps");

static __always_inline void lost(void)
{
    __sync_fetch_and_add(&process_news_lost, 1);
}

static __always_inline void told(void)
{
    __sync_fetch_and_add(&process_news_told, 1);
}

/* A new process (not a new thread), told with the task that made it. */
SEC("tp_btf/sched_process_fork")
int BPF_PROG(hm_process_fork, struct task_struct *parent, struct task_struct *child)
{
    /* A new thread has no news of its own, but may take the id of one that ended. */
    if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) {
        told();
        return 0;
    }
    struct hm_process_news *news = bpf_ringbuf_reserve(&process_news, sizeof(*news), 0);
    if (!news) {
        lost();
        told();
        return 0;
    }
    news->kind = HM_PROCESS_FORK;
    news->pid = BPF_CORE_READ(child, tgid);
    /* The task that forked, not the parent the child is given (CLONE_PARENT names another). */
    news->parent = BPF_CORE_READ(parent, tgid);
    news->thread = BPF_CORE_READ(child, pid);
    news->start_boottime_ns = BPF_CORE_READ(child, start_boottime);
    bpf_ringbuf_submit(news, 0);
    told();
    return 0;
}

/* The end of a process's leader, as the proc connector tells it. */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(hm_process_exit, struct task_struct *task)
{
    if (BPF_CORE_READ(task, pid) != BPF_CORE_READ(task, tgid))
        return 0;
    struct hm_process_news *news = bpf_ringbuf_reserve(&process_news, sizeof(*news), 0);
    if (!news) {
        lost();
        told();
        return 0;
    }
    news->kind = HM_PROCESS_EXIT;
    news->pid = BPF_CORE_READ(task, tgid);
    news->parent = 0;
    news->thread = BPF_CORE_READ(task, pid);
    news->start_boottime_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    bpf_ringbuf_submit(news, 0);
    told();
    return 0;
}

/* Bytes of the path written so far, kept in a map rather than a register: what the verifier reads from
 * a map is any number, so the steps of the walk look alike to it and it checks one, not every count of
 * bytes each step could have reached. One per processor: the program runs without being moved. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} path_at SEC(".maps");

/* Writes the names from `file` up to the root of its mount namespace, leaf first; false when the walk
 * did not end there within its bounds. */
static __always_inline int walk_path(struct hm_process_exec_news *news, struct file *file)
{
    const __u32 zero = 0;
    volatile __u32 *at = bpf_map_lookup_elem(&path_at, &zero);
    if (!at)
        return 0;
    *at = 0;
    struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
    struct vfsmount *vfsmount = BPF_CORE_READ(file, f_path.mnt);
    struct mount *mount = (struct mount *)((void *)vfsmount - bpf_core_field_offset(struct mount, mnt));
#pragma clang loop unroll(disable)
    for (int step = 0; step < HM_PROCESS_PATH_DEPTH; ++step) {
        struct dentry *root = BPF_CORE_READ(mount, mnt.mnt_root);
        struct dentry *parent = BPF_CORE_READ(dentry, d_parent);
        if (dentry == root) {
            struct mount *above = BPF_CORE_READ(mount, mnt_parent);
            if (above == mount) {
                news->path_bytes = *at;
                return 1;
            }
            /* Onto the mount point, in the mount above. */
            dentry = BPF_CORE_READ(mount, mnt_mountpoint);
            mount = above;
            continue;
        }
        /* A file system's root that is no mount's: the file is out of reach of every path. */
        const __u32 offset = *at;
        if (dentry == parent || offset >= HM_PROCESS_PATH_BYTES)
            return 0;
        const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
        const long written = bpf_probe_read_kernel_str(&news->path[offset & (HM_PROCESS_PATH_BYTES - 1)],
                                                       HM_PROCESS_NAME_BYTES, name);
        if (written <= 0)
            return 0;
        *at = offset + written;
        dentry = parent;
    }
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(hm_process_exec, struct task_struct *task, pid_t old_pid, struct linux_binprm *bprm)
{
    struct hm_process_exec_news *news = bpf_ringbuf_reserve(&process_news, sizeof(*news), 0);
    if (!news) {
        lost();
        told();
        return 0;
    }
    news->news.kind = HM_PROCESS_EXEC;
    news->news.pid = BPF_CORE_READ(task, tgid);
    news->news.parent = BPF_CORE_READ(task, real_parent, tgid);
    news->news.thread = old_pid;
    news->news.start_boottime_ns = BPF_CORE_READ(task, group_leader, start_boottime);
    struct file *file = BPF_CORE_READ(bprm, file);
    struct inode *inode = BPF_CORE_READ(file, f_inode);
    news->device = BPF_CORE_READ(inode, i_sb, s_dev);
    news->inode = BPF_CORE_READ(inode, i_ino);
    news->flags = BPF_CORE_READ(task, signal, tty) ? HM_PROCESS_TERMINAL : 0;
    news->path_bytes = 0;
    if (!walk_path(news, file))
        news->flags |= HM_PROCESS_PATH_CUT;
    bpf_ringbuf_submit(news, 0);
    told();
    return 0;
}
