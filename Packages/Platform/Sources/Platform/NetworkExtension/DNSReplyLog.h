#pragma once

// Reads the NFLOG copies of DNS queries and replies the rules make and records, in a DNSAnswerTable, the
// answers of replies that match a query sent from here. Queries and replies come through log groups of
// their own, so a flood of queries cannot crowd the replies out of one socket's buffer; copies the
// kernel could not deliver are counted from the gaps in each group's sequence numbers. The kernel queues a reply's copy before the
// asking socket gets the reply, so whoever reads the copies already waiting knows every answer a program
// can have acted on: a new flow's decision does that first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Platform/NetworkExtension/DNSAnswers.h"

namespace harrowmet {

class DNSReplyLog {
public:
    static std::variant<std::unique_ptr<DNSReplyLog>, std::string> open(std::uint16_t queryGroup, std::uint16_t replyGroup,
                                                                         std::shared_ptr<DNSAnswerTable> table);
    ~DNSReplyLog();
    DNSReplyLog(const DNSReplyLog&) = delete;
    DNSReplyLog& operator=(const DNSReplyLog&) = delete;

    /// The reader thread: records copies as they come.
    void start();
    void stop();

    /// Records the copies of replies already waiting, at most `maximumReplies`, after every copy of a
    /// query waiting (at most maximumQueriesPerRead), without waiting for more (one non-blocking recv
    /// each when none is there); how many replies were read. Safe alongside the reader thread: a copy
    /// the reader has taken is recorded before this returns.
    std::size_t readPending(std::size_t maximumReplies);
    static constexpr std::size_t maximumQueriesPerRead = 4096;

    /// Copies lost so far (the kernel could not queue them to the log, or the waiting-query table had
    /// to push a query out before its reply came).
    std::uint64_t lostCopies() const { return lost_.load(std::memory_order_acquire); }
    /// Whether a copy was lost within `window` before now: names learnt since may be missing.
    bool lostWithin(std::chrono::steady_clock::duration window) const;

private:
    DNSReplyLog(int querySocket, int replySocket, int wakeFd, std::shared_ptr<DNSAnswerTable> table);
    void readLoop();
    /// Reads and records one waiting message of `socket`; false when none was there. Called with
    /// readLock_ held.
    bool readOne(int socket, std::uint32_t& nextSequence, bool& sequenced);
    void record(std::span<const std::uint8_t> packet, bool incoming, std::optional<std::uint32_t> uid);
    void noteLost(std::uint64_t count);

    int querySocket_;
    int replySocket_;
    int wake_;
    /// The sequence number each group's next copy should carry (guarded by readLock_).
    std::uint32_t nextQuery_ = 0, nextReply_ = 0;
    bool queriesSequenced_ = false, repliesSequenced_ = false;
    std::uint64_t queriesPushedOut_ = 0;  // guarded by readLock_
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<std::int64_t> lastLoss_{0};  // steady_clock ticks
    std::shared_ptr<DNSAnswerTable> table_;
    DNSQueryLog queries_;
    std::thread reader_;
    std::atomic<bool> running_{false};
    std::mutex readLock_;       // held from taking a message off the socket until its answers are recorded
    std::vector<char> buffer_;  // guarded by readLock_
};

}  // namespace harrowmet
