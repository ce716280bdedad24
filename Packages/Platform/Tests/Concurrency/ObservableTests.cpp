/*
 * Checks how value changes and emitted arguments reach registered observers. Lambdas append what
 * they hear to local vectors, set or emit calls them on the same thread, and the tests compare
 * content and order. The Subscription returned by observe or connect carries the connection:
 * cancelling it or letting it go out of scope ends the calls, so a test keeps it in a local for as
 * long as it expects to hear anything.
 */
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/Signal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harrowmet {
namespace {

TEST(Observable, NotifiesOnlyWhenTheValueChanges) {
    Observable<std::string> status("idle");
    std::vector<std::string> heard;
    Subscription subscription = status.observe([&](const std::string& value) { heard.push_back(value); });
    std::vector<bool> changed;
    // set reports whether the value changed. The opening "idle" equals the initial value, so it
    // returns false and is not heard.
    for (const char* value : {"idle", "running", "running", "idle", "idle", "failed"}) changed.push_back(status.set(value));
    EXPECT_EQ(heard, (std::vector<std::string>{"running", "idle", "failed"}));
    EXPECT_EQ(changed, (std::vector<bool>{false, true, false, true, false, true}));
    EXPECT_EQ(status.value(), "failed");
}

TEST(Observable, EachNotificationCarriesItsOwnValueWhenAnObserverSetsAgain) {
    Observable<int> level(0);
    std::vector<int> first;
    std::vector<int> second;
    Subscription a = level.observe([&](const int& value) {
        first.push_back(value);
        // The nested set finishes before the outer notification moves on to b, so b hears 2 and
        // then 1. The guard stops the recursion, since hearing 2 sets nothing.
        if (value == 1) level.set(2);  // a correction made while hearing of a change
    });
    Subscription b = level.observe([&](const int& value) { second.push_back(value); });
    level.set(1);
    EXPECT_EQ(first, (std::vector<int>{1, 2}));
    EXPECT_EQ(second, (std::vector<int>{2, 1})) << "the nested change is heard first, then the outer one as it was";
    EXPECT_EQ(level.value(), 2);
}

TEST(Signal, CallsObserversInConnectionOrderUntilTheyDisconnect) {
    Signal<int, std::string> signal;
    std::vector<std::string> heard;
    Subscription first = signal.connect([&](const int& n, const std::string& s) { heard.push_back("1:" + s + std::to_string(n)); });
    Subscription second = signal.connect([&](const int& n, const std::string& s) { heard.push_back("2:" + s + std::to_string(n)); });
    signal.emit(1, "a");
    first.cancel();
    signal.emit(2, "b");
    {
        // The move ties the connection to this block, so the observer is disconnected before the
        // emission of 4.
        Subscription moved = std::move(second);
        signal.emit(3, "c");
    }
    signal.emit(4, "d");
    EXPECT_EQ(heard, (std::vector<std::string>{"1:a1", "2:a1", "2:b2", "2:c3"}));
    EXPECT_EQ(signal.observerCount(), 0u);
}

TEST(Signal, ObserversMayChangeTheListWhileAnEmissionIsUnderWay) {
    Signal<int> signal;
    std::vector<std::string> heard;
    Subscription late;
    Subscription second;
    Subscription first = signal.connect([&](const int& n) {
        heard.push_back("first " + std::to_string(n));
        second.cancel();  // disconnected before its turn: not called
        late = signal.connect([&](const int& m) { heard.push_back("late " + std::to_string(m)); });
    });
    second = signal.connect([&](const int& n) { heard.push_back("second " + std::to_string(n)); });
    signal.emit(1);
    EXPECT_EQ(heard, std::vector<std::string>{"first 1"}) << "an observer connected during the emission waits for the next";
    // Otherwise first would run again on the next emission and replace late with a new connection.
    first.cancel();
    signal.emit(2);
    EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "late 2"}));
}

TEST(Signal, ASubscriptionMayOutliveItsSignal) {
    Subscription subscription;
    {
        Signal<int> signal;
        subscription = signal.connect([](const int&) {});
    }
    subscription.cancel();  // must not touch the destroyed signal
    SUCCEED();
}

}  // namespace
}  // namespace harrowmet
