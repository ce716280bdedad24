/*
 * Drives the assistant's real Qt widgets with clicks and key presses, over the stores and the
 * scripted model of AssistantWorld. Main-thread work runs when a test pumps or settles the
 * harness, so a test can close a sheet while its request is still running, or settle before it
 * reads what was stored. Sheets and editors are held in a QPointer, which turns null once Qt has
 * deleted them. The tests share the application font, the installed language and the clipboard, so
 * one that changes the font or language puts it back.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QRadioButton>
#include <QToolButton>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <thread>

#include "Features/AIAssistant/AIAssistantView.h"
#include "Features/AIAssistant/AIInsightSheetView.h"
#include "Support/AIAssistantTestSupport.h"
#include "UI/DesignSystem/AIAssistantAccess.h"
#include "UI/DesignSystem/AIExplainButtonWidget.h"
#include "UI/DesignSystem/StatusChipWidget.h"
#include "UI/Localization/QtLocalizer.h"
#include "Widgets/TextFitSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

/// Lets a sheet that closed itself go (Qt deletes it from the event loop).
void deleteClosed() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A world in which the assistant is switched on and has a provider, so a sheet asks as soon as it
// is shown.
struct SheetWorld : AssistantWorld {
    SheetWorld() {
        h.run(store->update([](AIAssistantStore::Settings& s) {
            // With this kind the settings page shows no key field, so no secret has to be stored
            // before asking.
            s.configuration = AIProviderConfiguration(AIProviderKind::ollama, "http://127.0.0.1:11434");
            s.isEnabled = true;
        }));
    }
    AIInsightSheetView* open() {
        // The sheet has no parent to delete it. It goes when it is closed and its deferred
        // deletion is sent, or when the test deletes it.
        auto* sheet = new AIInsightSheetView(*service, *store, service->globalContext(), "ai.scene.reviewGlobal", h.main);
        sheet->show();
        return sheet;
    }
};

// Covers both orders of events: the sheet goes while the model is still thinking, and the sheet
// goes while an answer is waiting for the main thread.
TEST(AIInsightSheetViewTests, ClosingWhileARequestRunsEndsItAndNothingTouchesTheSheet) {
    struct Case {
        const char* name;
        bool modelWaitsForCancel;  // else the answer arrives after the sheet went
        int key;                   // how the sheet is closed: 0 the close button
    };
    const Case cases[] = {
        {"close button, model still thinking", true, 0},
        {"Escape, model still thinking", true, Qt::Key_Escape},
        {"close button, answer arrives later", false, 0},
    };
    for (const Case& c : cases) {
        SheetWorld w;
        w.model->waitsForCancel = c.modelWaitsForCancel;
        QPointer<AIInsightSheetView> sheet = w.open();
        ASSERT_TRUE(sheet->model().isRunning()) << c.name;  // asked by itself on showing
        EXPECT_TRUE(sheet->showsProgress()) << c.name;
        // The run reaches the model; main-thread work is not run meanwhile, so an answer waits for the
        // main thread until after the sheet went.
        w.h.main.runUntilIdle();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits by sleeping and not with pumpUntil(), which would run main-thread work and could
        // deliver the answer before the sheet is closed. The deadline keeps a model that is never
        // reached from hanging the test.
        while (w.model->calls.load() != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(w.model->calls.load(), 1) << c.name;
        // Gives the model time to finish, so that its answer is likely to be queued already when
        // the sheet closes.
        if (!c.modelWaitsForCancel) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (c.key) QTest::keyClick(sheet.data(), static_cast<Qt::Key>(c.key));
        else sheet->closeButton()->click();
        // No event loop is running here, so without this call the sheet would still exist and the
        // QPointer would not be null.
        deleteClosed();
        EXPECT_TRUE(sheet.isNull()) << c.name;
        // The request ends (cancelled, or answered to nobody) and its outcome goes nowhere.
        if (c.modelWaitsForCancel) w.h.pumpUntil([&] { return w.model->cancelledCalls.load() == 1; });
        // Runs what is left of the request after the sheet is gone; an outcome that still reached
        // for the sheet would do so here.
        w.h.settle();
    }
}

// Follows one sheet through a concise, a detailed and another concise answer. The detail button is
// offered only after a concise one.
TEST(AIInsightSheetViewTests, AnswersThenDetailThenReturnAsksAgain) {
    SheetWorld w;
    w.model->setReply("A careful policy.\nDECISION: ALLOW");
    QPointer<AIInsightSheetView> sheet = w.open();
    w.h.pumpUntil([&] { return !sheet->model().isRunning(); });
    EXPECT_EQ(sheet->answerText(), QStringLiteral("A careful policy.\nDECISION: ALLOW"));
    // isVisibleTo() tells whether the button would show if the sheet did, so the check does not
    // depend on the window being visible on a screen.
    EXPECT_TRUE(sheet->detailButton()->isVisibleTo(sheet));
    EXPECT_TRUE(sheet->askButton()->isDefault());

    // The reply has to be set before the click, because the click itself starts the next run.
    w.model->setReply("In detail.");
    sheet->detailButton()->click();
    EXPECT_TRUE(sheet->showsProgress());
    EXPECT_FALSE(sheet->askButton()->isEnabled());
    w.h.pumpUntil([&] { return !sheet->model().isRunning(); });
    EXPECT_EQ(sheet->answerText(), QStringLiteral("In detail."));
    EXPECT_FALSE(sheet->detailButton()->isVisibleTo(sheet));

    // Return presses the prominent button: a concise run replaces the answer.
    w.model->setReply("Short again.");
    QTest::keyClick(sheet.data(), Qt::Key_Return);
    EXPECT_TRUE(sheet->model().isRunning());
    w.h.pumpUntil([&] { return !sheet->model().isRunning(); });
    EXPECT_EQ(sheet->answerText(), QStringLiteral("Short again."));
    EXPECT_TRUE(sheet->detailButton()->isVisibleTo(sheet));
    // One call on showing, one for the detail and one for Return; a higher count would mean that
    // some step asked twice.
    EXPECT_EQ(w.model->calls.load(), 3);
    delete sheet.data();
    w.h.settle();
}

// Without a provider the sheet still has a use: it shows a waiting text and lets the person copy
// the prompt.
TEST(AIInsightSheetViewTests, WithoutAProviderNothingIsAskedAndReturnCopies) {
    AssistantWorld w;  // switched off
    QPointer<AIInsightSheetView> sheet =
        new AIInsightSheetView(*w.service, *w.store, w.service->globalContext(), "ai.scene.reviewGlobal", w.h.main);
    sheet->show();
    w.h.settle();
    EXPECT_FALSE(sheet->model().isRunning());
    EXPECT_FALSE(sheet->askButton()->isVisibleTo(sheet));
    EXPECT_TRUE(sheet->configureButton()->isVisibleTo(sheet));
    EXPECT_FALSE(sheet->waitingText().isEmpty());
    // The ask button is hidden in this state, so Return goes to copying. With a provider the same
    // key asks again.
    QTest::keyClick(sheet.data(), Qt::Key_Return);
    EXPECT_TRUE(sheet->model().copied());
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), w.service->prompt(w.service->globalContext()));
    EXPECT_EQ(w.model->calls.load(), 0);
    delete sheet.data();
}

// Each of the four combinations of scale and language builds its widgets anew. cutTexts() has to
// come back empty for every state that is shown.
TEST(AIInsightSheetViewTests, TheInsightSheetAndThePromptEditorShowEveryTextWholeInBothLanguages) {
    // In both languages, and with the larger text a person may set for their desktop.
    const QFont normal = QApplication::font();
    for (const double scale : {1.0, 1.5})
    for (const QLocale& locale : {QLocale(QLocale::English), QLocale(QLocale::Chinese, QLocale::China)}) {
        SCOPED_TRACE(locale.name().toStdString() + " at " + std::to_string(scale));
        ASSERT_TRUE(QtLocalizer::install(locale));
        QFont font = normal;
        // Scaled from the saved font and not from the current one, so the factors do not add up: a
        // 10 point font gives 10 and then 15.
        font.setPointSizeF(normal.pointSizeF() * scale);
        QApplication::setFont(font);
        SheetWorld w;
        w.model->setReply("The application reaches a content delivery network.\nDECISION: ALLOW");
        QPointer<AIInsightSheetView> sheet = w.open();
        // Lets the pending layout and show events run, so that the widgets have their sizes before
        // the texts are measured.
        QApplication::processEvents();
        // Joining the list and comparing it with an empty string makes a failure print the very
        // texts that were cut.
        EXPECT_EQ(cutTexts(*sheet).join(QStringLiteral("; ")).toStdString(), "") << "insight sheet, thinking";
        w.h.pumpUntil([&] { return !sheet->model().isRunning(); });
        QApplication::processEvents();
        EXPECT_EQ(cutTexts(*sheet).join(QStringLiteral("; ")).toStdString(), "") << "insight sheet with its answer";
        delete sheet.data();
        w.h.settle();

        AssistantWorld off;  // no provider: the waiting text and the configure button
        QPointer<AIInsightSheetView> waiting =
            new AIInsightSheetView(*off.service, *off.store, off.service->globalContext(), "ai.scene.reviewGlobal", off.h.main);
        waiting->show();
        off.h.settle();
        QApplication::processEvents();
        EXPECT_EQ(cutTexts(*waiting).join(QStringLiteral("; ")).toStdString(), "") << "insight sheet without a provider";
        delete waiting.data();

        QPointer<PromptEditorView> editor = new PromptEditorView(*w.store, w.h.main);
        editor->show();
        QApplication::processEvents();
        EXPECT_EQ(cutTexts(*editor).join(QStringLiteral("; ")).toStdString(), "") << "prompt editor";
        // The editor is closed, not deleted, so it takes its usual way out; settling afterwards
        // finishes what closing may have started.
        editor->close();
        deleteClosed();
        w.h.settle();
    }
    QApplication::setFont(normal);
    QtLocalizer::install(QLocale(QLocale::English));
}

// Return and Escape must stay apart: the first belongs to the text, the second closes the editor
// and saves.
TEST(PromptEditorViewTests, EscapeSavesTheEditedPromptAndReturnStaysInTheEditor) {
    AssistantWorld w;
    QPointer<PromptEditorView> editor = new PromptEditorView(*w.store, w.h.main);
    editor->show();
    w.h.settle();
    const std::string builtIn = w.store->effectiveSystemPrompt();
    EXPECT_EQ(editor->editor()->toPlainText().toStdString(), builtIn);

    editor->editor()->setFocus();
    // With the cursor at the end the typed text is appended, so the expected prompt is the
    // built-in one, a line break and "Answer briefly."
    editor->editor()->moveCursor(QTextCursor::End);
    QTest::keyClick(editor->editor(), Qt::Key_Return);
    QTest::keyClicks(editor->editor(), "Answer briefly.");
    ASSERT_FALSE(editor.isNull());  // Return is a line break, not a close
    // The key goes to the editor window and not to the text field inside it, as the window is what
    // Escape closes.
    QTest::keyClick(editor.data(), Qt::Key_Escape);
    deleteClosed();
    EXPECT_TRUE(editor.isNull());
    // Closing only starts the save; it must have run before the store is read.
    w.h.settle();
    EXPECT_EQ(w.store->effectiveSystemPrompt(), builtIn + "\nAnswer briefly.");
}

// Restoring removes the person's own prompt. Closing afterwards must not save the displayed
// built-in text as a new override, so the overrides have to be empty at the end.
TEST(PromptEditorViewTests, RestoreThenCloseStoresNothing) {
    AssistantWorld w;
    w.h.run(w.store->setSystemPrompt("Mine."));
    QPointer<PromptEditorView> editor = new PromptEditorView(*w.store, w.h.main);
    editor->show();
    w.h.settle();
    EXPECT_EQ(editor->editor()->toPlainText(), QStringLiteral("Mine."));
    editor->restoreButton()->click();
    w.h.settle();
    const std::string builtIn = w.store->effectiveSystemPrompt();
    // Shows that restoring really changed the prompt. Without it the next comparison would also
    // pass if "Mine." were still in force.
    EXPECT_NE(builtIn, "Mine.");
    EXPECT_EQ(editor->editor()->toPlainText().toStdString(), builtIn);
    editor->rulesToggle()->click();
    EXPECT_FALSE(editor->rulesText().isEmpty());
    editor->closeButton()->click();
    deleteClosed();
    w.h.settle();
    EXPECT_TRUE(w.store->settings().systemPromptOverrides.empty());
}

// A world with the assistant page already shown and settled. It owns the page, so a test can
// destroy it early through page.reset().
struct PageWorld : AssistantWorld {
    std::unique_ptr<QWidget> other = std::make_unique<QWidget>();
    std::unique_ptr<AIAssistantView> page;
    QLineEdit* focusTarget = nullptr;
    PageWorld() {
        auto* view = new AIAssistantView(*store, *service, audit.get(), h.main);
        page.reset(view);
        page->resize(700, 900);
        page->show();
        h.settle();
    }
    // The page holds references to the store and the service, so it goes first, while the base
    // class still has them. Settling then finishes a commit that destroying the page may have
    // started.
    ~PageWorld() {
        page.reset();
        h.settle();
    }
};

// Both ways of committing must store the trimmed key, empty the field and offer the remove button.
TEST(AIAssistantViewTests, TheKeyFieldCommitsOnFocusLossAndOnReturn) {
    struct Case {
        const char* name;
        bool byReturn;
    };
    for (const Case c : {Case{"focus loss", false}, Case{"Return", true}}) {
        PageWorld w;
        QLineEdit* key = w.page->keyField();
        ASSERT_TRUE(key->isVisibleTo(w.page.get())) << c.name;  // OpenAI needs a key
        // A widget gets the keyboard focus only in the active window, so the page's window is
        // activated before setFocus().
        QApplication::setActiveWindow(w.page.get());
        key->setFocus();
        // The spaces around the key are deliberate: " sk-typed-key " must be stored as
        // "sk-typed-key".
        QTest::keyClicks(key, " sk-typed-key ");
        EXPECT_EQ(w.secrets->secret("ai.apiKey.openAI"), std::nullopt) << c.name;  // nothing while typing
        if (c.byReturn) {
            QTest::keyClick(key, Qt::Key_Return);
        } else {
            // The event is sent directly, so the test does not depend on the window system moving
            // the focus.
            QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
            QApplication::sendEvent(key, &out);
        }
        EXPECT_EQ(w.secrets->secret("ai.apiKey.openAI"), "sk-typed-key") << c.name;
        // The field is empty after the commit, which sets up the second loss of focus below.
        EXPECT_TRUE(key->text().isEmpty()) << c.name;
        EXPECT_TRUE(w.page->removeKeyButton()->isVisibleTo(w.page.get())) << c.name;
        // An empty field losing focus never removes the stored key.
        QFocusEvent again(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(key, &again);
        EXPECT_EQ(w.secrets->secret("ai.apiKey.openAI"), "sk-typed-key") << c.name;
    }
}

// Three ways of ending an edit are checked in turn: Return, hiding the page and destroying it.
TEST(AIAssistantViewTests, ReturnCommitsTheEndpointAndLeavingThePageCommitsDrafts) {
    PageWorld w;
    QLineEdit* url = w.page->baseURLField();
    url->setFocus();
    // Selecting the text makes the typing replace what the field already shows.
    url->selectAll();
    QTest::keyClicks(url, "api.example.org/v1");
    QTest::keyClick(url, Qt::Key_Return);
    w.h.settle();
    EXPECT_EQ(w.store->settings().configuration.baseURL, "https://api.example.org/v1");
    EXPECT_EQ(url->text(), QStringLiteral("https://api.example.org/v1"));

    // Typed and left without Return: hiding the page commits the model.
    QLineEdit* modelField = w.page->modelField();
    modelField->selectAll();
    QTest::keyClicks(modelField, "gpt-test");
    w.page->hide();
    w.h.settle();
    EXPECT_EQ(w.store->settings().configuration.model, "gpt-test");

    // Destroying a shown page right after typing commits too (the commit outlives the page).
    w.page->show();
    w.h.settle();
    w.page->modelField()->selectAll();
    QTest::keyClicks(w.page->modelField(), "gpt-last");
    // Nothing is settled between typing and destruction, so the draft exists only in the page when
    // it goes.
    w.page.reset();
    w.h.settle();
    EXPECT_EQ(w.store->settings().configuration.model, "gpt-last");
}

// Each switch must reach the store before the next step, because what the page shows later depends
// on it.
TEST(AIAssistantViewTests, SwitchesWriteThroughAndTheTestShowsItsOutcome) {
    PageWorld w;
    EXPECT_FALSE(w.page->testButton()->isEnabled());
    w.page->providerPicker()->setCurrentIndex(w.page->providerPicker()->findData(static_cast<int>(AIProviderKind::ollama)));
    // Changing the index in code does not emit activated(), which Qt sends for a choice made by a
    // person, so the signal is emitted by hand.
    Q_EMIT w.page->providerPicker()->activated(w.page->providerPicker()->currentIndex());
    w.h.settle();
    EXPECT_EQ(w.store->settings().configuration.kind, AIProviderKind::ollama);
    EXPECT_FALSE(w.page->keyField()->isVisibleTo(w.page.get()));
    w.page->enabledSwitch()->click();
    w.h.settle();
    EXPECT_TRUE(w.store->settings().isEnabled);
    // The switches for single kinds of question belong to the automatic mode, so this one stays
    // hidden until that mode is chosen.
    EXPECT_FALSE(w.page->automationSwitch(AskKind::network)->isVisibleTo(w.page.get()));
    w.page->workModeButton(AIAssistantStore::WorkMode::automatic)->click();
    w.h.settle();
    EXPECT_EQ(w.store->settings().workMode, AIAssistantStore::WorkMode::automatic);
    EXPECT_TRUE(w.page->automationSwitch(AskKind::network)->isVisibleTo(w.page.get()));

    // Set before the click, so that the connection test started by it stays open until it is
    // cancelled.
    w.model->waitsForCancel = true;
    w.page->testButton()->click();
    // The request has to be under way before the clock moves; otherwise it would not be a running
    // test that meets its time limit.
    w.h.pumpUntil([&] { return w.model->calls.load() == 1; });
    EXPECT_TRUE(w.page->showsProgress());
    EXPECT_FALSE(w.page->testButton()->isEnabled());
    // The model never answers: the test's time limit passes and the red chip shows, the store's
    // message as its tooltip.
    w.h.clock.advance(std::chrono::minutes(10), w.h.main);
    w.h.pumpUntil([&] { return !w.page->showsProgress(); });
    EXPECT_TRUE(w.page->connectionChip()->isVisibleTo(w.page.get()));
    EXPECT_EQ(w.page->connectionChip()->status(), SemanticStatus::block);
    EXPECT_FALSE(w.page->connectionChip()->toolTip().isEmpty());
    EXPECT_TRUE(w.page->testButton()->isEnabled());
}

// The button must follow the store without being rebuilt: hidden while the assistant is off, shown
// once it is on.
TEST(AIExplainButtonTests, ShowsWhileTheAssistantIsOnAndOpensTheSheet) {
    AssistantWorld w;
    ServiceAIAssistantAccess access(*w.store, *w.service);
    std::vector<std::string> opened;
    // Replaces the opening of a sheet with a record of its title key, so the click needs no real
    // sheet.
    access.presentSheet = [&](AIContext, std::string titleKey) { opened.push_back(titleKey); };
    QWidget parent;
    // The parent owns the button and is declared after access, so both are destroyed before the
    // access object that the button refers to.
    auto* button = new AIExplainButton(access, [&] { return access.globalContext(); }, "ai.scene.reviewGlobal",
                                       "ai.explain.section", true, &parent);
    parent.show();
    EXPECT_FALSE(button->isVisibleTo(&parent));
    EXPECT_TRUE(button->text().isEmpty());  // compact: the icon alone
    EXPECT_FALSE(button->toolTip().isEmpty());
    // The compact button has no text, so the accessible name is what a screen reader has to go by.
    EXPECT_EQ(button->accessibleName(), button->toolTip());
    w.h.run(w.store->update([](AIAssistantStore::Settings& s) { s.isEnabled = true; }));
    EXPECT_TRUE(button->isVisibleTo(&parent));
    button->click();
    EXPECT_EQ(opened, std::vector<std::string>{"ai.scene.reviewGlobal"});
}

}  // namespace
}  // namespace harrowmet
