#pragma once

// Reads the NFLOG copies of DNS replies the rules make and records their answers in a DNSAnswerTable.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "Platform/NetworkExtension/DNSAnswers.h"

namespace harrowmet {

class DNSReplyLog {
public:
    static std::variant<std::unique_ptr<DNSReplyLog>, std::string> open(std::uint16_t group,
                                                                         std::shared_ptr<DNSAnswerTable> table);
    ~DNSReplyLog();
    DNSReplyLog(const DNSReplyLog&) = delete;
    DNSReplyLog& operator=(const DNSReplyLog&) = delete;

    void start();
    void stop();

private:
    DNSReplyLog(int socketFd, int wakeFd, std::uint16_t group, std::shared_ptr<DNSAnswerTable> table);
    void readLoop();

    int socket_;
    int wake_;
    std::uint16_t group_;
    std::shared_ptr<DNSAnswerTable> table_;
    std::thread reader_;
    std::atomic<bool> running_{false};
};

}  // namespace harrowmet
