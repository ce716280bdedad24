#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "NetworkFilterKit/Flow/FlowFiltering.h"
#include "NetworkFilterKit/Flow/FlowSource.h"
#include "Platform/NetworkExtension/DNSAnswers.h"
#include "Platform/NetworkExtension/DNSReplyLog.h"
#include "Platform/NetworkExtension/FlowOwners.h"
#include "Platform/NetworkExtension/NetfilterRules.h"
#include "Platform/NetworkExtension/PacketQueue.h"

namespace harrowmet {

/// New flows from the machine's packet queue (NFQUEUE): each flow's owner as recorded when its socket
/// connected (or, where that cannot load, from sock_diag and /proc), its host name from the DNS answers
/// seen. Starting installs the rules, stopping removes them (traffic
/// then passes unfiltered); held flows can still be resumed after stop and pass when the source goes.
/// Without managed rules, setFiltering installs and removes them (the service's filter switch).
class PacketQueueFlowSource final : public FlowSource, public FlowFiltering {
public:
    struct Options {
        NetfilterRulesConfiguration rules;
        /// Off in tests that install the rules themselves, and where the filter switch sets them.
        bool manageRules = true;
        /// How flow owners are found (tests force the /proc way).
        FlowOwnerMethod owners = FlowOwnerMethod::automatic;
    };

    /// Opens the queue and the DNS reply log; what failed otherwise.
    static std::variant<std::shared_ptr<PacketQueueFlowSource>, std::string> open(Options options);

    /// Decisions made from a flow's addresses alone, before its owner is looked up.
    struct AddressHandlers {
        /// A new flow without its owner: allow or drop when its addresses, ports and host name settle
        /// it whoever sends it, none (or pause) to look the owner up and hand it to the flow handler.
        std::function<std::optional<NewFlowVerdict>(const FilterFlow&)> decide;
        /// A flow `decide` settled, after its verdict went out, with its owner when it was looked up
        /// (not while more packets wait for the reader): for the record.
        std::function<void(const FilterFlow&, NewFlowVerdict)> record;
    };

    void start(FlowHandler onFlow) override;
    /// As start(onFlow), each new flow offered to `byAddress.decide` before its owner is looked up, so a
    /// flood of flows whose owners are slow to find cannot hold up those its addresses decide.
    void start(FlowHandler onFlow, AddressHandlers byAddress);
    void stop() override;
    void resumeFlow(std::uint64_t flowIdentifier, NewFlowVerdict verdict) override;
    /// On a reader thread deciding a flow: after its verdict is sent (PacketQueue::afterVerdict).
    void afterVerdict(std::function<void()> work) override;
    bool defersUntilVerdict() const override { return true; }
    /// Installs (on) or removes (off) the rules; stop() removes rules installed here.
    std::optional<std::string> setFiltering(bool on) override;

    /// Which way flow owners are found (chosen when the source opened).
    std::string ownerMethod() const { return owners_->description(); }

    /// The flow the filter sees for a queued packet (its owner and host name looked up now).
    FilterFlow filterFlow(const QueuedFlow& flow);

private:
    PacketQueueFlowSource(Options options, std::unique_ptr<PacketQueue> queue, std::unique_ptr<DNSReplyLog> log,
                          std::shared_ptr<DNSAnswerTable> answers, std::shared_ptr<FlowOwners> owners);
    /// filterFlow, or the flow the decision by address built for the same packet with its owner added.
    FilterFlow ownedFilterFlow(const QueuedFlow& queued);
    static void addOwner(FilterFlow& flow, const SocketOwner& owner);
    /// Logs why the rules could not tell the sockets of a datagram flow apart, if they could not.
    void noteDatagramSocketProblem();
    /// Records the DNS answers that wait in the log, skipped when the kernel's count says none arrived.
    void readWaitingAnswers();

    Options options_;
    std::mutex rulesLock_;  // held around installing and removing the rules
    bool filtering_ = false;
    NetfilterRules rules_;
    /// Lifts the per-user new-flow limit while the queues keep up; there while the rules are installed.
    std::unique_ptr<NewFlowLimitSwitch> limitSwitch_;
    std::shared_ptr<DNSAnswerTable> answers_;
    std::shared_ptr<FlowOwners> owners_;
    /// The DNS reply copies counted when the log was last read (when they are counted).
    std::atomic<std::uint64_t> copiesRead_{0};
    std::unique_ptr<DNSReplyLog> log_;
    std::unique_ptr<PacketQueue> queue_;  // last: its reader goes first
};

}  // namespace harrowmet
