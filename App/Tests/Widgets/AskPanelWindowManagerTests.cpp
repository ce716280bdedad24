// The ask panel under a real window manager: an X server (Xvfb) with openbox, driven by xdotool. Each
// test starts the server and the window manager, then runs its scenario in a copy of this program on
// that display, since this process already has its offscreen display.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Features/Activity/AskPromptPresenter.h"
#include "Features/Activity/QtAskPanelHost.h"
#include "UI/ActivityTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

/// A program started for the test and ended, by its own pid, when the guard goes.
class Started {
public:
    // The wait's result is not reported here. runOnDisplay notices a program that did not come up
    // by waiting for its effect: the server's socket, the window manager's property or the
    // finished run. Merged channels put error text into the one log that readAll returns.
    Started(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(program, arguments);
        process_.waitForStarted(5000);
    }
    // Asks politely first and kills after 3 s. The second wait lets the killed program be reaped
    // before the QProcess goes. Guards declared in one scope end in reverse order, so in
    // runOnDisplay the scenario's copy goes first, then openbox, and the X server they are
    // connected to last.
    ~Started() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
};

/// Runs a short command with a time limit; its output, or an empty text when it failed.
QString output(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment = {}) {
    QProcess process;
    // An empty environment means the one of this process. That is how the scenarios' xprop and
    // xdotool calls reach the right display: their copy was started with DISPLAY already set.
    if (!environment.isEmpty()) process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // A program that could not be started also ends here, since waitForFinished then returns
    // false.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    return process.exitCode() == 0 ? QString::fromLocal8Bit(process.readAllStandardOutput()) : QString();
}

// Polls about every 50 ms and sleeps in between without running Qt's event loop, so a condition
// that depends on this process's own events must process them itself. The last check after the
// deadline counts a condition that came true during the final sleep.
bool waitUntil(const std::function<bool()>& done, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

/// Runs the scenario `AskPanelOnDisplay.DISABLED_<scenario>` in a copy of this program on a fresh X
/// server with openbox; skips (one line) without the tools.
void runOnDisplay(const char* scenario) {
    // A skip or a failed ASSERT returns from this function only, not from the test that called it,
    // so the tests do nothing after the call.
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is missing: the window-manager test needs Xvfb, openbox, xdotool and xprop";

    // A display number nobody uses.
    int number = 0;
    // Candidates run from 200 to 799, and 0 means none was found yet. A draw of 37 gives display
    // 237, which is taken if neither its socket X237 nor its lock file .X237-lock exists.
    for (int attempt = 0; attempt < 50 && !number; ++attempt) {
        const int candidate = 200 + static_cast<int>(QRandomGenerator::global()->bounded(600));
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(candidate)) &&
            !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(candidate)))
            number = candidate;
    }
    ASSERT_NE(number, 0);
    const QString display = QStringLiteral(":%1").arg(number);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    // Without this, a program that prefers Wayland could open on the desktop's own session instead
    // of the test's display.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

    Started server(QStringLiteral("Xvfb"), {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                                            QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                   environment);
    // openbox needs a server to connect to, so it is started only once the socket is there.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)); }, 10000))
        << "Xvfb did not start on " << display.toStdString();
    Started windowManager(QStringLiteral("openbox"), {}, environment);
    // A window manager announces itself by setting this property on the root window. xprop prints
    // "window id" only when it is set, so the scenario cannot map its windows before openbox
    // manages them.
    ASSERT_TRUE(waitUntil(
        [&] {
            return output(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, environment)
                .contains(QStringLiteral("window id"));
        },
        10000))
        << "openbox did not start";

    QProcessEnvironment child = environment;
    // Replaces an inherited platform such as offscreen, under which there would be no X windows to
    // stack or focus.
    child.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The scenarios skip themselves without this mark, so running the disabled tests by hand does
    // not start them on a display without the window manager.
    child.insert(QStringLiteral("HARROWMET_WINDOW_MANAGER_CHILD"), QStringLiteral("1"));
    // The X platform plugin's D-Bus connection keeps a buffer to the end of the process; the leak
    // check of this copy would report it as ours.
    const QString asan = child.value(QStringLiteral("ASAN_OPTIONS"));
    // Appended to the inherited options, which stay in force: "halt_on_error=1" becomes
    // "halt_on_error=1:detect_leaks=0".
    child.insert(QStringLiteral("ASAN_OPTIONS"), (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                                                     QStringLiteral("detect_leaks=0"));
    Started run(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=AskPanelOnDisplay.DISABLED_%1").arg(QLatin1String(scenario)),
                 QStringLiteral("--gtest_also_run_disabled_tests")},
                child);
    ASSERT_TRUE(run.process().waitForFinished(60000)) << "the scenario did not end in time";
    const QString log = QString::fromLocal8Bit(run.process().readAll());
    EXPECT_EQ(run.process().exitStatus(), QProcess::NormalExit) << log.toStdString();
    EXPECT_EQ(run.process().exitCode(), 0) << log.toStdString();
    // The exit code alone is not enough: it is also 0 when the scenario skipped itself or the
    // filter matched no test. Both cases print "0 tests" here.
    EXPECT_TRUE(log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << log.toStdString();
}

// The argument must equal the scenario's name after DISABLED_. A name that matches no scenario
// runs nothing and fails the check of the summary line.
TEST(AskPanelWindowManager, MapsAboveAFocusedWindowWithoutTakingFocusKeepsItsPlaceAndFollowsADrag) {
    runOnDisplay("Scenario");
}

TEST(AskPanelWindowManager, AReturnAfterAClickOnAllowLeavesTheNextAskPending) { runOnDisplay("KeyAfterClick"); }

// ---- the scenarios, run by the tests above on their displays -------------------------------------------------

QStringList stackingOrder() {
    // The window manager lists its windows from bottom to top, and xprop prints them in
    // hexadecimal after a "#". They are turned into decimal text, as QString::number(winId()) and
    // xdotool give them: "# 0x600007, 0x800003" becomes 6291463 and 8388611.
    const QString text = output(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    QStringList ids;
    // No "#" means the property is not set or xprop failed. The empty list then fails the callers'
    // contains checks.
    if (hash < 0) return ids;
    for (const QString& part : text.mid(hash + 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
        ids << QString::number(part.trimmed().toULongLong(nullptr, 16));
    return ids;
}

// The window manager's view of the focus, as a decimal id without the line end; empty when xdotool
// fails.
QString activeWindow() { return output(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).trimmed(); }

TEST(AskPanelOnDisplay, DISABLED_Scenario) {
    if (!std::getenv("HARROWMET_WINDOW_MANAGER_CHILD")) GTEST_SKIP() << "runs only on the window-manager test's display";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    QWidget focused;
    focused.setWindowTitle(QStringLiteral("focused"));
    focused.resize(500, 400);
    focused.move(40, 40);
    focused.show();
    focused.activateWindow();  // the test's own window, standing for whatever the person works in
    ASSERT_TRUE(QTest::qWaitForWindowActive(&focused, 5000));
    // Under xcb this is the X window id, so it can be compared with what xprop and xdotool report.
    const QString focusedId = QString::number(focused.winId());

    ActivityWorld world;
    QtAskPanelHost* host = nullptr;
    // The presenter owns the host that the factory returns. The test keeps only a plain pointer to
    // reach the view, which is null until the factory has run.
    AskPromptPresenter presenter(*world.center, world.registry.get(), "/home/al", world.h.main, world.h.clock,
                                 [&](AskPromptModel& model) {
                                     auto panel = std::make_unique<QtAskPanelHost>(model, world.h.main);
                                     host = panel.get();
                                     return panel;
                                 });
    presenter.start();
    world.ask(networkAsk("example.com"));
    ASSERT_TRUE(host);
    AskPromptView& panel = *host->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, 5000));
    // Stacking and focus are settled by another process after the window is exposed, so they get
    // time to arrive before they are read.
    QTest::qWait(500);

    // Above the focused window, which keeps the focus.
    const QString panelId = QString::number(panel.winId());
    const QStringList order = stackingOrder();
    ASSERT_TRUE(order.contains(panelId)) << order.join(QLatin1Char(' ')).toStdString();
    ASSERT_TRUE(order.contains(focusedId));
    // A higher index is nearer the top.
    EXPECT_GT(order.indexOf(panelId), order.indexOf(focusedId)) << order.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(activeWindow(), focusedId);
    EXPECT_EQ(QApplication::activeWindow(), &focused);

    // Hidden when the queue empties, and back at the same place for the next ask.
    const QPoint before = panel.pos();
    // Answered through the center and not by a click, so neither the pointer nor the focus is
    // disturbed before the next ask.
    world.h.run(world.center->resolve(world.center->queue()[0].id, NetworkVerdict::allow, RememberScope::onlyThisTime));
    world.h.settle();
    QTest::qWait(300);
    EXPECT_FALSE(panel.isVisible());
    world.ask(networkAsk("again.example"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, 5000));
    QTest::qWait(500);
    EXPECT_EQ(panel.pos(), before);
    EXPECT_EQ(activeWindow(), focusedId);

    // A drag on its background moves it.
    const QPoint grab = panel.mapToGlobal(QPoint(8, 8));
    const auto xdotool = [](QStringList arguments) { output(QStringLiteral("xdotool"), arguments); };
    xdotool({QStringLiteral("mousemove"), QString::number(grab.x()), QString::number(grab.y())});
    QTest::qWait(100);
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    QTest::qWait(100);
    // Four moves of 20 by 15 pixels give the panel a run of motion events, as a hand would, and
    // end 80 right and 60 down of the grab point.
    for (int step = 1; step <= 4; ++step) {
        xdotool({QStringLiteral("mousemove"), QString::number(grab.x() + 20 * step), QString::number(grab.y() + 15 * step)});
        QTest::qWait(80);
    }
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    QTest::qWait(400);
    const QPoint moved = panel.pos() - before;
    // Allows 4 pixels in both directions together: a move of (78, 61) is off by 2 + 1 = 3 and
    // passes.
    EXPECT_LE((moved - QPoint(80, 60)).manhattanLength(), 4) << moved.x() << "," << moved.y();
}

// Two asks wait. The first is answered by a real click, which leaves the keyboard focus on the
// panel. A Return typed then must not answer the second, while Escape after a deliberate press on
// the panel must.
TEST(AskPanelOnDisplay, DISABLED_KeyAfterClick) {
    if (!std::getenv("HARROWMET_WINDOW_MANAGER_CHILD")) GTEST_SKIP() << "runs only on the window-manager test's display";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    QWidget focused;
    focused.setWindowTitle(QStringLiteral("focused"));
    focused.resize(500, 400);
    focused.move(40, 40);
    focused.show();
    focused.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&focused, 5000));

    ActivityWorld world;
    QtAskPanelHost* host = nullptr;
    AskPromptPresenter presenter(*world.center, world.registry.get(), "/home/al", world.h.main, world.h.clock,
                                 [&](AskPromptModel& model) {
                                     auto panel = std::make_unique<QtAskPanelHost>(model, world.h.main);
                                     host = panel.get();
                                     return panel;
                                 });
    presenter.start();
    auto first = world.ask(networkAsk("one.example"));
    auto second = world.ask(networkAsk("two.example"));
    ASSERT_TRUE(host);
    AskPromptView& panel = *host->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel, 5000));
    QTest::qWait(300);
    // Allow becomes usable by the world's clock, which the test moves by hand; real waiting does
    // not arm it.
    world.h.clock.advance(AskPromptModel::armingInterval, world.h.main);
    QTest::qWait(100);
    ASSERT_TRUE(panel.allowButton()->isEnabled());

    // A click on Allow: the window manager gives the panel the keyboard focus.
    const auto xdotool = [](QStringList arguments) { output(QStringLiteral("xdotool"), arguments); };
    const QPoint allow = panel.allowButton()->mapToGlobal(panel.allowButton()->rect().center());
    xdotool({QStringLiteral("mousemove"), QString::number(allow.x()), QString::number(allow.y())});
    QTest::qWait(100);
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
    // waitUntil only sleeps, so the condition itself takes in the click from the X server and lets
    // the world act on it.
    ASSERT_TRUE(waitUntil(
        [&] {
            QCoreApplication::processEvents();
            world.h.settle();
            return first->has_value();
        },
        5000));
    EXPECT_EQ(**first, AskResponse(NetworkVerdict::allow));
    QTest::qWait(300);
    world.h.settle();
    ASSERT_EQ(panel.drawnId(), world.center->queue().at(0).id) << "the second ask is in front";

    // 1.5 s later, a Return meant for the window the person was in.
    world.h.clock.advance(std::chrono::milliseconds(1500), world.h.main);
    QTest::qWait(200);
    ASSERT_TRUE(panel.allowButton()->isEnabled()) << "armed";
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    // Nothing is expected to happen, so there is no condition to wait for. The fixed pause gives a
    // wrong answer time to show.
    QTest::qWait(500);
    world.h.settle();
    EXPECT_FALSE(second->has_value()) << "the Return answered the next ask";
    EXPECT_EQ(world.center->queue().size(), 1u);

    // A press on the panel's background: now the keys answer the ask drawn.
    const QPoint background = panel.mapToGlobal(QPoint(8, 8));
    xdotool({QStringLiteral("mousemove"), QString::number(background.x()), QString::number(background.y())});
    QTest::qWait(100);
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
    QTest::qWait(300);
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(waitUntil(
        [&] {
            QCoreApplication::processEvents();
            world.h.settle();
            return second->has_value();
        },
        5000));
    EXPECT_EQ(**second, AskResponse(NetworkVerdict::block));
}

}  // namespace
}  // namespace harrowmet
