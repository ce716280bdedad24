#include "XPC/XPCTestSupport.h"

#include "Platform/Concurrency/SerialQueue.h"

#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Platform/XPC/XPCFrame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <poll.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::answerWhenResolved;
using testing::runToEnd;
using testing::runUntil;
using testing::SocketPair;
using testing::start;

XPCCallResult replied(std::optional<std::string> payload) { return {XPCCallStatus::replied, std::move(payload)}; }
const XPCCallResult noReply{XPCCallStatus::noReply, std::nullopt};
const XPCCallResult timedOut{XPCCallStatus::timedOut, std::nullopt};

XPCInterface echoing(const std::string& prefix) {
    XPCInterface exported;
    exported.onCall("echo", [prefix](std::string payload) { return answer(prefix + payload); });
    exported.onCall("nothing", [](std::string) { return answer(std::nullopt); });
    return exported;
}

struct Invalidations {
    std::mutex mutex;
    std::vector<XPCDisconnectReason> reasons;
    XPCConnection::InvalidationHandler handler() {
        return [this](XPCDisconnectReason reason) {
            std::lock_guard lock(mutex);
            reasons.push_back(reason);
        };
    }
    std::vector<XPCDisconnectReason> seen() {
        std::lock_guard lock(mutex);
        return reasons;
    }
};

/// What the bare end of a socket pair received: the whole frames, in order, and how the stream ended.
struct WireCapture {
    std::vector<XPCFrame> frames;
    bool malformed = false;      // bytes that are not frames: two writes were interleaved
    bool closed = false;         // the transport closed its end
    std::size_t leftover = 0;    // bytes of a frame cut off by the close
};

/// Reads the bare end `fd` in small pieces (so that the sender's buffer fills up now and then) until
/// `count` frames have arrived or the other end closed, bounded by the transport's patience.
WireCapture captureFrames(int fd, std::size_t count) {
    WireCapture capture;
    XPCFrameDecoder decoder;
    const auto deadline = std::chrono::steady_clock::now() + testing::transportPatience;
    char buffer[4096];
    while (capture.frames.size() < count && !capture.closed && !capture.malformed &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            capture.closed = true;
            break;
        }
        decoder.append(buffer, std::size_t(n));
        for (;;) {
            XPCFrame frame;
            const XPCFrameDecoder::Status status = decoder.next(frame);
            if (status == XPCFrameDecoder::Status::frame) {
                capture.frames.push_back(std::move(frame));
                continue;
            }
            capture.malformed = status != XPCFrameDecoder::Status::needMore;
            break;
        }
    }
    capture.leftover = decoder.bufferedBytes();
    return capture;
}

/// A payload that names its sender and its place in the sender's sequence, padded with a letter of its
/// own: "<sender>:<index>:" then `padding` bytes.
std::string numbered(int sender, int index, std::size_t padding) {
    return std::to_string(sender) + ":" + std::to_string(index) + ":" +
           std::string(padding, char('a' + (sender * 7 + index) % 26));
}

/// Checks that the frames are whole numbered payloads and that each sender's come in its order, with
/// none missing in between; returns how many of each sender's arrived.
std::vector<int> checkSequences(const std::vector<XPCFrame>& frames, int senders) {
    std::vector<int> next(std::size_t(senders), 0);
    for (const XPCFrame& frame : frames) {
        const std::size_t first = frame.payload.find(':');
        const std::size_t second = frame.payload.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            ADD_FAILURE() << "not a numbered payload: " << frame.payload.substr(0, 40);
            break;
        }
        const int sender = std::stoi(frame.payload.substr(0, first));
        const int index = std::stoi(frame.payload.substr(first + 1, second - first - 1));
        if (sender < 0 || sender >= senders) {
            ADD_FAILURE() << "unknown sender " << sender;
            break;
        }
        EXPECT_EQ(index, next[std::size_t(sender)]) << "sender " << sender;
        EXPECT_EQ(frame.payload, numbered(sender, index, frame.payload.size() - second - 1));
        next[std::size_t(sender)] = index + 1;
    }
    return next;
}

/// Where a connection's socket is read: on its executor's own thread (an executor that waits for
/// descriptors), or on the transport's I/O thread (one that cannot).
enum class Reading { onExecutor, onIOThread };

class XPCConnectionTest : public ::testing::TestWithParam<Reading> {
protected:
    /// The executor the connections of a test belong to: `loop`, or jobs of their own run inside it.
    Executor& executor() { return GetParam() == Reading::onExecutor ? static_cast<Executor&>(loop) : forwarding; }

    testing::ForwardingExecutor forwarding{loop};  // before `loop`: jobs it discards may still post here
    RunLoopExecutor loop;
    VirtualClock clock;  // timeouts fire only when a test advances it
};

TEST_P(XPCConnectionTest, CallsGoBothWaysOnOneConnectionAndUnknownMethodsAreAnsweredEmpty) {
    SocketPair pair;
    auto app = XPCConnection::adopt(pair.first, executor(), echoing("app:"));
    auto service = XPCConnection::adopt(pair.second, executor(), echoing("service:"));

    auto fromApp = start(loop, app->call("echo", "1", clock, 5s));
    auto fromService = start(loop, service->call("echo", "2", clock, 5s));
    auto unknown = start(loop, app->call("noSuchMethod:", "{}", clock, 5s));
    auto empty = start(loop, service->call("nothing", "", clock, 5s));
    ASSERT_TRUE(runUntil(loop, [&] { return *fromApp && *fromService && *unknown && *empty; }));

    EXPECT_EQ(**fromApp, replied("service:1"));
    EXPECT_EQ(**fromService, replied("app:2"));
    EXPECT_EQ(**unknown, replied(std::nullopt));
    EXPECT_EQ(**empty, replied(std::nullopt));
    EXPECT_EQ(app->peer().pid, ::getpid());
    EXPECT_EQ(app->peer().uid, ::getuid());
}

TEST_P(XPCConnectionTest, RepliesComeInTheOrderTheyAreReadyAndEachReachesItsOwnCall) {
    SocketPair pair;
    OneShot<std::string> slowGate;
    XPCInterface exported = echoing("");
    exported.onCall("slow", [slowGate](std::string) { return answerWhenResolved(slowGate); });
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    auto service = XPCConnection::adopt(pair.second, executor(), std::move(exported));

    auto slow = start(loop, app->call("slow", "", clock, 5s));
    auto fast = start(loop, app->call("echo", "fast", clock, 5s));
    ASSERT_TRUE(runUntil(loop, [&] { return fast->has_value(); }));
    EXPECT_FALSE(slow->has_value());

    slowGate.resolve("slow");
    ASSERT_TRUE(runUntil(loop, [&] { return slow->has_value(); }));
    EXPECT_EQ(**slow, replied("slow"));
    EXPECT_EQ(**fast, replied("fast"));
}

TEST_P(XPCConnectionTest, OneWayMessagesArriveInOrderAndUnknownOnesAreDropped) {
    SocketPair pair;
    std::vector<std::string> received;
    XPCInterface exported = echoing("");
    exported.onMessage("note", [&received](std::string payload) { received.push_back(payload); });
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    auto service = XPCConnection::adopt(pair.second, executor(), std::move(exported));

    EXPECT_TRUE(app->send("note", "a"));
    EXPECT_TRUE(app->send("unknown", "x"));
    EXPECT_TRUE(app->send("note", "b"));
    // A call behind them proves that everything sent before it has been handled.
    EXPECT_EQ(runToEnd(loop, app->call("echo", "done", clock, 5s)), replied("done"));
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
}

TEST_P(XPCConnectionTest, LostConnectionCompletesEveryWaitingCallAtOnceWithNoReply) {
    SocketPair pair;
    std::vector<OneShot<std::string>> gates;  // one per call: the service never answers until the end
    XPCInterface exported;
    exported.onCall("hang", [&gates](std::string) { return answerWhenResolved(gates.emplace_back()); });
    Invalidations invalidations;
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface(), invalidations.handler());
    auto service = XPCConnection::adopt(pair.second, executor(), std::move(exported));

    auto first = start(loop, app->call("hang", "1", clock, 1h));
    auto second = start(loop, app->call("hang", "2", clock, 1h));
    // Both calls are in the service's hands (its handler tasks are waiting) before it goes away.
    EXPECT_EQ(runToEnd(loop, service->call("unknown", "", clock, 5s)), replied(std::nullopt));
    service.reset();

    ASSERT_TRUE(runUntil(loop, [&] { return *first && *second && !invalidations.seen().empty(); }));
    EXPECT_EQ(**first, noReply);
    EXPECT_EQ(**second, noReply);
    EXPECT_EQ(invalidations.seen(), std::vector<XPCDisconnectReason>{XPCDisconnectReason::peerClosed});
    EXPECT_FALSE(app->isValid());
    EXPECT_EQ(runToEnd(loop, app->call("echo", "", clock, 1h)), noReply);
    EXPECT_FALSE(app->send("note", ""));
    for (const auto& gate : gates) gate.resolve("");  // lets the orphaned handler tasks end
    EXPECT_EQ(gates.size(), 2u);
}

TEST_P(XPCConnectionTest, ExplicitInvalidateAnswersWaitingCallsAndTellsTheOwnerOnce) {
    SocketPair pair;
    OneShot<std::string> never;
    XPCInterface exported;
    exported.onCall("hang", [never](std::string) { return answerWhenResolved(never); });
    Invalidations invalidations;
    Invalidations serviceInvalidations;
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface(), invalidations.handler());
    auto service = XPCConnection::adopt(pair.second, executor(), std::move(exported), serviceInvalidations.handler());

    auto waiting = start(loop, app->call("hang", "", clock, 1h));
    app->invalidate();
    app->invalidate();
    ASSERT_TRUE(runUntil(loop, [&] {
        return waiting->has_value() && !invalidations.seen().empty() && !serviceInvalidations.seen().empty();
    }));
    EXPECT_EQ(**waiting, noReply);
    EXPECT_EQ(invalidations.seen(), std::vector<XPCDisconnectReason>{XPCDisconnectReason::invalidated});
    EXPECT_EQ(serviceInvalidations.seen(), std::vector<XPCDisconnectReason>{XPCDisconnectReason::peerClosed});
    EXPECT_FALSE(service->isValid());
    never.resolve("");
}

TEST_P(XPCConnectionTest, AReplyAfterTheCallerGaveUpIsDropped) {
    SocketPair pair;
    OneShot<std::string> gate;
    std::vector<OneShot<std::string>> hanging;
    XPCInterface exported = echoing("");
    exported.onCall("slow", [gate](std::string) { return answerWhenResolved(gate); });
    exported.onCall("hang", [&hanging](std::string) { return answerWhenResolved(hanging.emplace_back()); });
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    auto service = XPCConnection::adopt(pair.second, executor(), std::move(exported));

    auto late = start(loop, app->call("slow", "", clock, 2s));
    // The call has reached the service once a later call has come back.
    EXPECT_EQ(runToEnd(loop, app->call("echo", "x", clock, 5s)), replied("x"));
    clock.advance(2s);
    ASSERT_TRUE(runUntil(loop, [&] { return late->has_value(); }));
    EXPECT_EQ(**late, timedOut);

    gate.resolve("too late");
    // The late reply goes nowhere and the connection carries on.
    EXPECT_EQ(runToEnd(loop, app->call("echo", "after", clock, 5s)), replied("after"));
    EXPECT_TRUE(app->isValid());

    // A call timed by another clock runs out by that clock alone.
    VirtualClock otherClock;
    auto byOtherClock = start(loop, app->call("hang", "", otherClock, 1s));
    auto byFirstClock = start(loop, app->call("hang", "", clock, 1h));
    EXPECT_EQ(runToEnd(loop, app->call("echo", "y", clock, 5s)), replied("y"));
    otherClock.advance(1s);
    ASSERT_TRUE(runUntil(loop, [&] { return byOtherClock->has_value(); }));
    EXPECT_EQ(**byOtherClock, timedOut);
    EXPECT_FALSE(byFirstClock->has_value());
    clock.advance(1h);
    ASSERT_TRUE(runUntil(loop, [&] { return byFirstClock->has_value(); }));
    EXPECT_EQ(**byFirstClock, timedOut);
    for (const auto& hang : hanging) hang.resolve("");
}

TEST_P(XPCConnectionTest, AnOversizedFrameClosesTheConnection) {
    SocketPair pair;
    Invalidations invalidations;
    OneShot<std::string> never;
    auto service = XPCConnection::adopt(pair.second, executor(), XPCInterface(), invalidations.handler());
    auto waiting = start(loop, service->call("hang", "", clock, 1h));

    // A hostile peer announces one byte more than the limit; nothing of the body needs to follow.
    const std::uint32_t length = XPCFrame::maximumLength + 1;
    char header[4];
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    ASSERT_EQ(::write(pair.first, header, sizeof(header)), 4);

    ASSERT_TRUE(runUntil(loop, [&] { return waiting->has_value() && !invalidations.seen().empty(); }));
    EXPECT_EQ(**waiting, noReply);
    EXPECT_EQ(invalidations.seen(), std::vector<XPCDisconnectReason>{XPCDisconnectReason::frameTooLarge});
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(pair.first, buffer, sizeof(buffer))) > 0) {
    }
    EXPECT_EQ(got, 0);  // after its own call frame, the service closed its end
    ::close(pair.first);
}

TEST_P(XPCConnectionTest, ARequestAboveTheLimitIsNotSentAndALargeOneWithinItArrivesWhole) {
    SocketPair pair;
    XPCInterface exported;
    exported.onCall("size", [](std::string payload) { return answer(std::to_string(payload.size())); });
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    auto service = XPCConnection::adopt(pair.second, executor(), std::move(exported));

    std::string big(8 * 1024 * 1024, 'e');
    EXPECT_EQ(runToEnd(loop, app->call("size", big, clock, 1h)), replied(std::to_string(big.size())));
    EXPECT_EQ(runToEnd(loop, app->call("size", std::string(XPCFrame::maximumLength, 'x'), clock, 1h)),
              (XPCCallResult{XPCCallStatus::tooLarge, std::nullopt}));
    EXPECT_TRUE(app->isValid());
}

TEST_P(XPCConnectionTest, APeerThatStopsReadingHoldsUpNeitherTheCallerNorOtherConnections) {
    SocketPair stalled;  // nobody ever reads `stalled.second`
    auto toStalled = XPCConnection::adopt(stalled.first, executor(), XPCInterface());
    SocketPair pair;
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    auto service = XPCConnection::adopt(pair.second, executor(), echoing(""));

    // Far more than the socket buffers hold: a blocking writer would hang here.
    const std::string chunk(1024 * 1024, 'a');
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(toStalled->send("flood", chunk));
    EXPECT_EQ(runToEnd(loop, app->call("echo", "still here", clock, 5s)), replied("still here"));
    EXPECT_TRUE(toStalled->isValid());
    ::close(stalled.second);
}

TEST_P(XPCConnectionTest, AHandlerThatThrowsIsAnsweredEmpty) {
    SocketPair pair;
    XPCInterface exported;
    exported.onCall("broken", [](std::string) -> Task<std::optional<std::string>> { throw std::runtime_error("bug"); });
    std::atomic<int> reported{0};
    UncaughtExceptionHandler previous = setUncaughtExceptionHandler([&](std::exception_ptr) { reported += 1; });
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    auto service = XPCConnection::adopt(pair.second, executor(), std::move(exported));
    EXPECT_EQ(runToEnd(loop, app->call("broken", "", clock, 5s)), replied(std::nullopt));
    EXPECT_EQ(reported.load(), 1);
    setUncaughtExceptionHandler(std::move(previous));
}

TEST_P(XPCConnectionTest, ManyCallsFromTwoThreadsEachGetTheirOwnReply) {
    SocketPair pair;
    SystemClock systemClock;
    RunLoopExecutor serviceLoop;
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    auto service = XPCConnection::adopt(pair.second, serviceLoop, echoing("r"));
    std::thread serviceThread([&] { serviceLoop.run(); });

    constexpr int count = 200;
    std::vector<std::shared_ptr<std::optional<XPCCallResult>>> results;
    for (int i = 0; i < count; ++i) results.push_back(start(loop, app->call("echo", std::to_string(i), systemClock, 30s)));
    EXPECT_TRUE(runUntil(loop, [&] {
        for (const auto& result : results)
            if (!result->has_value()) return false;
        return true;
    }));
    for (int i = 0; i < count; ++i)
        if (results[i]->has_value()) {
            EXPECT_EQ(**results[i], replied("r" + std::to_string(i)));
        }
    serviceLoop.stop();
    serviceThread.join();
}

TEST_P(XPCConnectionTest, AHeaderClaimingTheLargestFrameCostsOnlyWhatArrives) {
    SocketPair pair;
    const std::size_t before = XPCConnection::receivedBytesHeld();
    auto service = XPCConnection::adopt(pair.second, executor(), XPCInterface());
    const std::uint32_t length = XPCFrame::maximumLength;
    char header[4];
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    ASSERT_EQ(::write(pair.first, header, sizeof(header)), 4);
    const std::string body(100, 'x');
    ASSERT_EQ(::write(pair.first, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    // Whichever thread reads (the loop or the transport's) has read both writes once a call on another
    // connection has gone round it.
    SocketPair other;
    auto a = XPCConnection::adopt(other.first, executor(), XPCInterface());
    auto b = XPCConnection::adopt(other.second, executor(), echoing("b:"));
    ASSERT_EQ(runToEnd(loop, a->call("echo", "x", clock, 1h)), replied("b:x"));
    EXPECT_TRUE(service->isValid());
    EXPECT_LT(XPCConnection::receivedBytesHeld() - before, 1024u * 1024u);
    ::close(pair.first);
}

TEST_P(XPCConnectionTest, AnAcceptedLimitBelowTheMaximumClosesOnALargerFrame) {
    SocketPair pair;
    Invalidations invalidations;
    auto service = XPCConnection::adopt(pair.second, executor(), echoing(""), invalidations.handler());
    service->setFrameLimit(XPCFrame::unverifiedMaximumLength);
    auto client = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    ASSERT_EQ(runToEnd(loop, client->call("echo", "small", clock, 1h)), replied("small"));
    EXPECT_EQ(runToEnd(loop, client->call("echo", std::string(XPCFrame::unverifiedMaximumLength, 'x'), clock, 1h)),
              noReply);
    ASSERT_TRUE(runUntil(loop, [&] { return !invalidations.seen().empty(); }));
    EXPECT_EQ(invalidations.seen(), std::vector<XPCDisconnectReason>{XPCDisconnectReason::frameTooLarge});
}

TEST_P(XPCConnectionTest, FramesSentFromSeveralThreadsAtOnceArriveWholeAndInEachSendersOrder) {
    // Callers write straight to the socket while nothing is queued and hand over to the transport's
    // thread when it is full; now and then a frame larger than the socket's buffer makes that happen.
    SocketPair pair;
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    constexpr int senders = 4;
    constexpr int perSender = 300;
    WireCapture capture;
    std::thread reader([&] { capture = captureFrames(pair.second, std::size_t(senders * perSender)); });
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender)
        threads.emplace_back([&app, sender] {
            for (int i = 0; i < perSender; ++i) {
                const std::size_t padding = i % 50 == 7 ? 300 * 1024 : std::size_t(i % 9) * 100;
                EXPECT_TRUE(app->send("note", numbered(sender, i, padding)));
            }
        });
    for (std::thread& thread : threads) thread.join();
    reader.join();

    EXPECT_FALSE(capture.malformed);
    ASSERT_EQ(capture.frames.size(), std::size_t(senders * perSender));
    EXPECT_EQ(checkSequences(capture.frames, senders), std::vector<int>(senders, perSender));
    EXPECT_TRUE(app->isValid());
    ::close(pair.second);
}

TEST_P(XPCConnectionTest, WhatAPeerDoesNotTakeYetWaitsOnTheTransportsThreadAndArrivesWholeInOrder) {
    SocketPair pair;  // nobody reads `pair.second` until everything is sent
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    const std::vector<std::size_t> paddings{10, 4 * 1024 * 1024, 10, 3 * 1024 * 1024 + 17, 0};
    for (std::size_t i = 0; i < paddings.size(); ++i) EXPECT_TRUE(app->send("note", numbered(0, int(i), paddings[i])));

    WireCapture capture = captureFrames(pair.second, paddings.size());
    EXPECT_FALSE(capture.malformed);
    ASSERT_EQ(capture.frames.size(), paddings.size());
    EXPECT_EQ(checkSequences(capture.frames, 1), std::vector<int>{int(paddings.size())});
    for (const XPCFrame& frame : capture.frames) EXPECT_EQ(frame.method, "note");

    // Once the queue has drained, sending goes on as before.
    EXPECT_TRUE(app->send("note", numbered(1, 0, 5)));
    capture = captureFrames(pair.second, 1);
    ASSERT_EQ(capture.frames.size(), 1u);
    EXPECT_EQ(capture.frames[0].payload, numbered(1, 0, 5));
    EXPECT_TRUE(app->isValid());
    ::close(pair.second);
}

TEST_P(XPCConnectionTest, ASharedPayloadGoesFromWhereItIsAndArrivesWholeInOrder) {
    SocketPair pair;  // its bare end is read slowly, so that later calls find earlier ones still going out
    auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface());
    // Above and below the size sent from the shared buffer itself: the large ones go in part at once,
    // the rest waiting on the transport's thread, and a small one queues behind them.
    const std::vector<std::size_t> paddings{3 * 1024 * 1024 + 17, 10, 70 * 1024, 5 * 1024 * 1024, 0};
    std::vector<std::shared_ptr<std::optional<XPCCallResult>>> calls;
    for (std::size_t i = 0; i < paddings.size(); ++i)
        calls.push_back(start(loop, app->call("note", std::make_shared<const std::string>(numbered(0, int(i), paddings[i])),
                                              clock, 1h)));
    std::atomic<bool> captured{false};
    WireCapture capture;
    std::thread reader([&] {
        capture = captureFrames(pair.second, paddings.size());
        captured = true;
    });
    EXPECT_TRUE(runUntil(loop, [&] { return captured.load(); }));
    reader.join();

    EXPECT_FALSE(capture.malformed);
    ASSERT_EQ(capture.frames.size(), paddings.size());
    EXPECT_EQ(checkSequences(capture.frames, 1), std::vector<int>{int(paddings.size())});
    std::set<std::uint64_t> ids;
    for (const XPCFrame& frame : capture.frames) {
        EXPECT_EQ(frame.type, XPCFrameType::call);
        EXPECT_EQ(frame.method, "note");
        ids.insert(frame.callId);
    }
    EXPECT_EQ(ids.size(), paddings.size());
    EXPECT_TRUE(app->isValid());
    ::close(pair.second);
}

TEST_P(XPCConnectionTest, ClosingWhileCallersWriteLeavesOnlyWholeFramesInOrderOnTheWire) {
    // The close races with callers writing directly and with the transport's thread writing what they
    // queued. The peer must see each sender's frames as an unbroken prefix of what it sent, nothing
    // interleaved, then the end; every send after the close fails; the owner hears of it once.
    constexpr int senders = 3;
    for (int round = 0; round < 40; ++round) {
        SocketPair pair;
        Invalidations invalidations;
        auto app = XPCConnection::adopt(pair.first, executor(), XPCInterface(), invalidations.handler());
        WireCapture capture;
        std::thread reader([&] { capture = captureFrames(pair.second, std::size_t(-1)); });
        std::atomic<int> sent{0};
        std::vector<int> accepted(senders, 0);
        std::vector<std::thread> threads;
        for (int sender = 0; sender < senders; ++sender)
            threads.emplace_back([&, sender] {
                for (int i = 0; i < 5000; ++i) {
                    const std::size_t padding = (i + round) % 40 == 0 ? 256 * 1024 : std::size_t(i % 5) * 50;
                    if (!app->send("note", numbered(sender, i, padding))) break;
                    accepted[std::size_t(sender)] = i + 1;
                    sent.fetch_add(1);
                }
            });
        const auto patience = std::chrono::steady_clock::now() + testing::transportPatience;
        while (sent.load() < 50 + round * 10 && std::chrono::steady_clock::now() < patience) std::this_thread::yield();
        app->invalidate();
        EXPECT_FALSE(app->send("note", "late"));
        for (std::thread& thread : threads) thread.join();
        reader.join();

        EXPECT_FALSE(capture.malformed) << "round " << round;
        EXPECT_TRUE(capture.closed) << "round " << round;
        const std::vector<int> arrived = checkSequences(capture.frames, senders);
        for (int sender = 0; sender < senders; ++sender) EXPECT_LE(arrived[sender], accepted[sender]);
        ASSERT_TRUE(runUntil(loop, [&] { return !invalidations.seen().empty(); }));
        EXPECT_EQ(invalidations.seen(), std::vector<XPCDisconnectReason>{XPCDisconnectReason::invalidated});
        ::close(pair.second);
    }
}

Task<void> callAndForget(std::shared_ptr<XPCConnection> connection, Clock& clock) {
    [[maybe_unused]] const XPCCallResult result = co_await connection->call("hang", "", clock, std::chrono::hours(1));
}

TEST_P(XPCConnectionTest, ConnectionsEndedWithTheirExecutorNeverReachForItAfterwards) {
    // An owner that stops while calls are in flight: its executor goes, a reference to the connection
    // lives on elsewhere, and the peer closes only afterwards. Under the sanitizers a post to the
    // vanished executor would be reported; run many times so that every interleaving with the
    // transport's thread gets its chance.
    for (int round = 0; round < 200; ++round) {
        SocketPair pair;
        std::shared_ptr<XPCConnection> kept;
        {
            SerialQueue queue("stopping");
            kept = XPCConnection::adopt(pair.second, queue, XPCInterface(), [](XPCDisconnectReason) {});
            for (int call = 0; call < 4; ++call) spawn(queue, callAndForget(kept, clock));
            if (round % 2 == 1) {
                const std::string reply = *XPCFrame::encode(XPCFrameType::message, 0, "note", "{}");
                (void)::write(pair.first, reply.data(), reply.size());
            }
            XPCConnection::invalidateAll(queue);
            EXPECT_FALSE(kept->isValid());
        }
        ::close(pair.first);
        // The peer's close reaches the transport's thread while the connection is still referenced.
        SocketPair other;
        auto a = XPCConnection::adopt(other.first, executor(), XPCInterface());
        auto b = XPCConnection::adopt(other.second, executor(), echoing(""));
        ASSERT_EQ(runToEnd(loop, a->call("echo", "x", clock, 1h)), replied("x"));
        kept.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Reading, XPCConnectionTest, ::testing::Values(Reading::onExecutor, Reading::onIOThread),
                         [](const auto& info) { return info.param == Reading::onExecutor ? "OnExecutor" : "OnIOThread"; });

}  // namespace
}  // namespace harrowmet
