/* The process news the kernel's program writes and the network service reads: one layout for both sides. */
#ifndef HARROWMET_PROCESS_NEWS_RECORD_H
#define HARROWMET_PROCESS_NEWS_RECORD_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#define HM_PROCESS_FORK 1u
#define HM_PROCESS_EXEC 2u
#define HM_PROCESS_EXIT 3u

/* The exec'd file's path did not fit, or its walk did not reach the root: the path is not to be used. */
#define HM_PROCESS_PATH_CUT 1u
/* The process has a controlling terminal. */
#define HM_PROCESS_TERMINAL 2u

/* What every piece of news has. Ids as the initial PID namespace numbers them. */
struct hm_process_news {
    __u32 kind;
    /* The process (thread group) the news are about: the child of a fork. */
    __u32 pid;
    /* Fork: the process that forked. Exec: its parent. Exit: 0. */
    __u32 parent;
    /* Exec: the id the exec'ing thread had before it (another than pid when a thread other than the
     * leader exec'd). */
    __u32 thread;
    /* Of the process, in boot-time ns, as /proc counts its start time. */
    __u64 start_boottime_ns;
};

/* Bytes of a path at most, and of one of its names (with its NUL). */
#define HM_PROCESS_PATH_BYTES 4096
#define HM_PROCESS_NAME_BYTES 256

/* An exec: the news, then the file the kernel loaded. */
struct hm_process_exec_news {
    struct hm_process_news news;
    /* The file's device, as the kernel numbers it (major in the bits above 20), and inode. */
    __u64 device;
    __u64 inode;
    __u32 flags;
    /* Bytes of `path` used. */
    __u32 path_bytes;
    /* The path's names from the file up to the root, each ending with a NUL. Room for a name past the
     * bound, so that every write the program makes is within the record. */
    char path[HM_PROCESS_PATH_BYTES + HM_PROCESS_NAME_BYTES];
};

/* Bytes of the ring (a power of two, a multiple of the page size). */
#define HM_PROCESS_NEWS_RING_BYTES (4 * 1024 * 1024)
/* Names of a path walked at most. */
#define HM_PROCESS_PATH_DEPTH 64

#endif
