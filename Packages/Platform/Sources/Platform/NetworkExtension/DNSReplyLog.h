#pragma once

// Reads the NFLOG copies of DNS queries and replies the rules make and records, in a DNSAnswerTable, the
// answers of replies that match a query sent from here. The kernel queues a reply's copy before the
// asking socket gets the reply, so whoever reads the copies already waiting knows every answer a program
// can have acted on: a new flow's decision does that first.

#include <atomic>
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
    static std::variant<std::unique_ptr<DNSReplyLog>, std::string> open(std::uint16_t group,
                                                                         std::shared_ptr<DNSAnswerTable> table);
    ~DNSReplyLog();
    DNSReplyLog(const DNSReplyLog&) = delete;
    DNSReplyLog& operator=(const DNSReplyLog&) = delete;

    /// The reader thread: records copies as they come.
    void start();
    void stop();

    /// Records the copies already waiting, at most `maximumMessages`, without waiting for more (one
    /// non-blocking recv when none is there); how many were read. Safe alongside the reader thread:
    /// a copy the reader has taken is recorded before this returns.
    std::size_t readPending(std::size_t maximumMessages);

private:
    DNSReplyLog(int socketFd, int wakeFd, std::uint16_t group, std::shared_ptr<DNSAnswerTable> table);
    void readLoop();
    /// Reads and records one waiting message; false when none was there. Called with readLock_ held.
    bool readOne();
    void record(std::span<const std::uint8_t> packet, bool incoming, std::optional<std::uint32_t> uid);

    int socket_;
    int wake_;
    std::uint16_t group_;
    std::shared_ptr<DNSAnswerTable> table_;
    DNSQueryLog queries_;
    std::thread reader_;
    std::atomic<bool> running_{false};
    std::mutex readLock_;       // held from taking a message off the socket until its answers are recorded
    std::vector<char> buffer_;  // guarded by readLock_
};

}  // namespace harrowmet
