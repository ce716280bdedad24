#include "NetworkFilterKit/Source/PacketQueueFlowSource.h"

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

namespace {

// The DNS reply copies a new flow reads before its host name is looked up, at most: enough for a burst
// of lookups, while a flood of replies cannot hold one flow up for long (the reader thread takes the rest).
constexpr std::size_t pendingRepliesPerFlow = 64;

/// The flow the reader thread's last decision by address built and did not settle: the full decision
/// of the same packet, which follows on the same thread, starts from it instead of building it again.
struct AddressFlow {
    const void* source = nullptr;
    std::uint32_t packetId = 0;
    PacketTuple tuple;
    std::optional<std::uint32_t> uid;
    FilterFlow flow;
};
thread_local AddressFlow lastAddressFlow;

}  // namespace

std::variant<std::shared_ptr<PacketQueueFlowSource>, std::string> PacketQueueFlowSource::open(Options options) {
    auto answers = std::make_shared<DNSAnswerTable>();
    auto log = DNSReplyLog::open(options.rules.dnsLogGroup, options.rules.dnsReplyLogGroup, answers);
    if (auto* error = std::get_if<std::string>(&log)) return "DNS reply log: " + *error;
    std::shared_ptr<FlowOwners> owners = makeFlowOwners(options.owners);
    Log::network().notice("Network filter: " + owners->description());
    // The rules run the owner programs' socket checks on datagrams; the programs live as long as `owners`.
    const auto programs = owners->datagramSocketPrograms();
    options.rules.admitDatagramProgram = programs.admit;
    options.rules.foreignDatagramProgram = programs.foreign;
    options.rules.senderDatagramProgram = programs.sender;
    PacketQueue::Options queueOptions;
    queueOptions.queueNumber = options.rules.queueNumber;
    queueOptions.queueCount = options.rules.queueCount;
    queueOptions.refuseMark = options.rules.refuseMark;
    // Verdicts are kept per socket: a new connection on the same addresses and ports is decided anew.
    queueOptions.socketOf = [owners](const PacketTuple& tuple, std::optional<std::uint32_t> uid) { return owners->socketOf(tuple, uid); };
    auto queue = PacketQueue::open(std::move(queueOptions));
    if (auto* error = std::get_if<std::string>(&queue)) return "packet queue: " + *error;
    return std::shared_ptr<PacketQueueFlowSource>(
        new PacketQueueFlowSource(options, std::move(std::get<std::unique_ptr<PacketQueue>>(queue)),
                                  std::move(std::get<std::unique_ptr<DNSReplyLog>>(log)), std::move(answers),
                                  std::move(owners)));
}

PacketQueueFlowSource::PacketQueueFlowSource(Options options, std::unique_ptr<PacketQueue> queue,
                                             std::unique_ptr<DNSReplyLog> log, std::shared_ptr<DNSAnswerTable> answers,
                                             std::shared_ptr<FlowOwners> owners)
    : options_(options),
      rules_(options.rules),
      answers_(std::move(answers)),
      owners_(std::move(owners)),
      log_(std::move(log)),
      queue_(std::move(queue)) {}

FilterFlow PacketQueueFlowSource::filterFlow(const QueuedFlow& queued) {
    FilterFlow flow;
    flow.identifier = queued.identifier;
    // The output hook sees only what local sockets send, the input hook's queue only what arrives for them.
    flow.isSocketFlow = true;
    flow.socketProtocol = queued.tuple.protocol;
    flow.direction = queued.tuple.inbound ? FlowDirection::inbound : FlowDirection::outbound;
    const auto& remote = queued.tuple.remoteAddress;
    FlowEndpoint endpoint;
    if (queued.tuple.family == AF_INET) {
        std::array<std::uint8_t, 4> address{};
        std::copy_n(remote.begin(), 4, address.begin());
        endpoint.host = address;
    } else {
        endpoint.host = remote;
    }
    endpoint.port = queued.tuple.remotePort;
    flow.remoteFlowEndpoint = endpoint;
    readWaitingAnswers();
    // The queue looked the sending socket up already.
    const std::optional<SocketOwner> owner = owners_->ownerOf(queued.tuple, queued.socket, queued.uid);
    // The names the flow's user resolved itself, then those of the machine's resolver.
    const auto uid = queued.uid ? queued.uid : owner ? std::optional<std::uint32_t>(owner->uid) : std::nullopt;
    if (queued.dnsQuestion) {
        // A query: a lookup of the name it asks for, by the program that sent it (also to the machine's
        // own resolver on loopback, which would otherwise carry it out unjudged).
        flow.remoteHostname = queued.dnsQuestion;
        if (owner) addOwner(flow, *owner);
        return flow;
    }
    auto names = answers_->hostnames({remote.data(), queued.tuple.addressLength()}, DNSAnswerTable::Clock::now(), uid);
    if (!names.names.empty()) {
        flow.remoteHostname = std::move(names.names.front());
        flow.otherHostnames.assign(std::make_move_iterator(names.names.begin() + 1), std::make_move_iterator(names.names.end()));
    }
    // While copies are being lost, an address without a name may have had one.
    flow.hostnameUncertain = names.uncertain || log_->lostWithin(DNSQueryLog::queryLifetime);
    if (owner) addOwner(flow, *owner);
    return flow;
}

void PacketQueueFlowSource::addOwner(FilterFlow& flow, const SocketOwner& owner) {
    // The pid version is the low half of the start time, as the token's consumers expect; the exec
    // generation tells apart the programs the process ran, which pid and start time cannot.
    const auto token =
        FilterFlow::auditToken(owner.pid, static_cast<std::uint32_t>(owner.startTime), owner.execGeneration);
    flow.sourceAppAuditToken = token;
    flow.sourceProcessAuditToken = token;
}

FilterFlow PacketQueueFlowSource::ownedFilterFlow(const QueuedFlow& queued) {
    AddressFlow& last = lastAddressFlow;
    // The decision by address built this packet's flow but for its owner (it looks a name up by the
    // kernel's uid alone, so the name is the one found here). The answers read meanwhile cannot be one
    // the program connected after: it sent the packet before either read.
    if (last.source != this || last.packetId != queued.packetId || last.tuple != queued.tuple || last.uid != queued.uid ||
        !queued.uid)
        return filterFlow(queued);
    last.source = nullptr;  // taken once
    FilterFlow flow = std::move(last.flow);
    flow.identifier = queued.identifier;
    if (const auto owner = owners_->ownerOf(queued.tuple, queued.socket, queued.uid)) addOwner(flow, *owner);
    return flow;
}

void PacketQueueFlowSource::readWaitingAnswers() {
    // The answer a program connects after has been copied to the log before the program got it, but the
    // log's reader thread may not have recorded it yet.
    const auto copies = owners_->dnsReplyCopies();
    if (!copies) {
        log_->readPending(pendingRepliesPerFlow);
        return;
    }
    // Counted as each copy is queued to the log: when nothing arrived since the log was last read
    // through, nothing waits and no system call is made. The count is taken before reading, so a
    // copy that arrives meanwhile is read by the next flow.
    if (*copies == copiesRead_.load(std::memory_order_acquire)) return;
    // Read through only when fewer than the most one flow takes were there.
    if (log_->readPending(pendingRepliesPerFlow) < pendingRepliesPerFlow) copiesRead_.store(*copies, std::memory_order_release);
}

void PacketQueueFlowSource::start(FlowHandler onFlow) { start(std::move(onFlow), {}); }

void PacketQueueFlowSource::start(FlowHandler onFlow, AddressHandlers byAddress) {
    if (options_.manageRules) {
        std::lock_guard guard(rulesLock_);
        const auto installed = rules_.install();
        if (auto* error = std::get_if<std::string>(&installed)) {
            Log::network().error("Cannot install the packet filter rules: " + *error);
        } else {
            limitSwitch_ = std::make_unique<NewFlowLimitSwitch>(rules_);
            Log::network().notice(std::get<NetfilterBackend>(installed) == NetfilterBackend::nftQueue
                                      ? "Packet filter rules installed (nft queue)"
                                      : "Packet filter rules installed (NFQUEUE target through iptables-nft)");
        }
        noteDatagramSocketProblem();
    }
    log_->start();
    const auto packetVerdict = [](NewFlowVerdict verdict) {
        switch (verdict) {
            case NewFlowVerdict::allow: return PacketVerdict::accept;
            case NewFlowVerdict::drop: return PacketVerdict::refuse;
            case NewFlowVerdict::pause: return PacketVerdict::hold;
        }
        return PacketVerdict::accept;
    };
    PacketQueue::Handler handler = [this, onFlow = std::move(onFlow), packetVerdict](const QueuedFlow& queued) {
        const auto verdict = packetVerdict(onFlow(ownedFilterFlow(queued)));
        // The socket decided for is let through on its datagram flow: its later packets pass as
        // established while another socket's on the same flow are still decided for that one.
        if (verdict == PacketVerdict::accept && queued.socket) owners_->admit(queued.tuple, *queued.socket);
        return verdict;
    };
    if (!byAddress.decide) {
        queue_->start(std::move(handler));
        return;
    }
    // The host name is looked up by the sending socket's uid, which the kernel gives with the packet; a
    // flow without one would be named by its owner's, so it waits for the owner.
    PacketQueue::AddressHandler decideByAddress = [this, decide = std::move(byAddress.decide),
                                                   packetVerdict](const QueuedFlow& queued) -> std::optional<PacketVerdict> {
        AddressFlow& last = lastAddressFlow;
        last.source = nullptr;  // whatever an earlier packet left is not this one's
        if (!queued.uid) return std::nullopt;
        QueuedFlow bare = queued;
        bare.socket.reset();  // no owner looked up
        FilterFlow flow = filterFlow(bare);
        const auto verdict = decide(flow);
        // The full decision follows, or (when this settles the flow) its record: either takes the flow
        // built here rather than looking its host name up again.
        last.flow = std::move(flow);
        last.tuple = queued.tuple;
        last.uid = queued.uid;
        last.packetId = queued.packetId;
        last.source = this;
        if (!verdict) return std::nullopt;
        return packetVerdict(*verdict);
    };
    PacketQueue::SettledHandler settled = [this, record = std::move(byAddress.record)](const QueuedFlow& queued,
                                                                                      PacketVerdict verdict, bool busy) {
        if (!record) return;
        QueuedFlow found = queued;
        // The owner now, after the verdict; skipped while the reader has more packets to answer.
        if (!busy) found.socket = owners_->socketOf(queued.tuple, queued.uid);
        if (verdict == PacketVerdict::accept && found.socket) owners_->admit(queued.tuple, *found.socket);
        record(ownedFilterFlow(found), verdict == PacketVerdict::refuse ? NewFlowVerdict::drop : NewFlowVerdict::allow);
    };
    queue_->start(std::move(handler), std::move(decideByAddress), std::move(settled));
}

void PacketQueueFlowSource::stop() {
    {
        // The limit is back before the queue's reader goes.
        std::lock_guard guard(rulesLock_);
        limitSwitch_.reset();
    }
    queue_->stop();
    log_->stop();
    std::lock_guard guard(rulesLock_);
    if (options_.manageRules || filtering_) {
        if (auto error = rules_.remove()) Log::network().error("Cannot remove the packet filter rules: " + *error);
        filtering_ = false;
    }
}

std::optional<std::string> PacketQueueFlowSource::setFiltering(bool on) {
    std::lock_guard guard(rulesLock_);
    limitSwitch_.reset();
    if (!on) {
        auto error = rules_.remove();
        if (!error) filtering_ = false;
        return error;
    }
    const auto installed = rules_.install();
    if (auto* error = std::get_if<std::string>(&installed)) return *error;
    filtering_ = true;
    limitSwitch_ = std::make_unique<NewFlowLimitSwitch>(rules_);
    Log::network().notice(std::get<NetfilterBackend>(installed) == NetfilterBackend::nftQueue
                              ? "Packet filter rules installed (nft queue)"
                              : "Packet filter rules installed (NFQUEUE target through iptables-nft)");
    noteDatagramSocketProblem();
    return std::nullopt;
}

void PacketQueueFlowSource::noteDatagramSocketProblem() {
    if (const auto problem = rules_.datagramSocketProblem(); !problem.empty())
        Log::network().error("Datagrams of a second socket on an established flow pass undecided: " + problem);
}

void PacketQueueFlowSource::afterVerdict(std::function<void()> work) { PacketQueue::afterVerdict(std::move(work)); }

void PacketQueueFlowSource::resumeFlow(std::uint64_t flowIdentifier, NewFlowVerdict verdict) {
    queue_->resume(flowIdentifier, verdict != NewFlowVerdict::drop);
}

}  // namespace harrowmet
