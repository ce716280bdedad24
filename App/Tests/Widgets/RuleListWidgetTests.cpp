#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <vector>

#include "UI/PolicyEditors/RuleListWidget.h"

namespace harrowmet {
namespace {

RuleListWidget::Content rule(const QString& title, bool opens, bool removable) {
    RuleListWidget::Content content;
    content.title = title;
    content.details = {{QStringLiteral("port 443"), std::nullopt}};
    if (opens) content.hint = QStringLiteral("Edit");
    if (removable) content.removeLabel = QStringLiteral("Remove rule");
    return content;
}

/// A list inside a form that scrolls, as the editors hold it, shown offscreen.
struct Shown {
    QScrollArea area;
    RuleListWidget* list = new RuleListWidget;
    std::vector<int> opened, removed;

    explicit Shown(std::vector<RuleListWidget::Content> rows) {
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->addWidget(list);
        layout->addStretch(1);
        area.setWidgetResizable(true);
        area.setWidget(content);
        list->onOpen = [this](int row) { opened.push_back(row); };
        list->onRemove = [this](int row) { removed.push_back(row); };
        list->setRows(std::move(rows));
        area.resize(600, 300);
        area.show();
        QApplication::processEvents();
    }
    void press(int row, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(list->viewport(), button, {}, list->rowRect(row).center());
    }
    void release(int row) { QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center()); }
};

TEST(RuleListWidget, ClicksOpenRowsThatOpenAndTheRemoveButtonRemovesWithoutOpening) {
    Shown s({rule("a.example", true, true), rule("b.example", false, false), rule("c.example", true, false)});
    ASSERT_EQ(s.list->rowCount(), 3);
    EXPECT_TRUE(s.list->isVisibleTo(&s.area));
    // The list is as tall as its rows: no part of it scrolls on its own.
    EXPECT_GE(s.list->height(), s.list->rowRect(2).bottom());

    QTest::mouseClick(s.list->viewport(), Qt::LeftButton, {}, s.list->rowRect(0).center());
    QTest::mouseClick(s.list->viewport(), Qt::LeftButton, {}, s.list->rowRect(1).center());  // opens nothing
    ASSERT_FALSE(s.list->removeButtonRect(0).isEmpty());
    EXPECT_TRUE(s.list->removeButtonRect(1).isEmpty());
    EXPECT_TRUE(s.list->rowRect(0).contains(s.list->removeButtonRect(0)));
    QTest::mouseClick(s.list->viewport(), Qt::LeftButton, {}, s.list->removeButtonRect(0).center());
    EXPECT_EQ(s.opened, std::vector<int>{0});
    EXPECT_EQ(s.removed, std::vector<int>{0});

    // A press on one row and a release on another is no click.
    s.press(2);
    s.release(0);
    EXPECT_EQ(s.opened, std::vector<int>{0});

    // Return opens the current row, the one last pressed.
    s.press(2);
    s.release(2);
    QTest::keyClick(s.list, Qt::Key_Return);
    EXPECT_EQ(s.opened, (std::vector<int>{0, 2, 2}));
}

TEST(RuleListWidget, NewRowsReplaceTheOldAndAnEmptyListTakesNoRoom) {
    std::vector<RuleListWidget::Content> many;
    for (int i = 0; i < 1000; ++i) many.push_back(rule(QStringLiteral("host%1.example").arg(i), true, true));
    Shown s(many);
    EXPECT_EQ(s.list->rowCount(), 1000);
    EXPECT_EQ(s.list->titleText(999), QStringLiteral("host999.example"));
    EXPECT_EQ(s.list->detailTexts(0), QStringList{QStringLiteral("port 443")});
    // The rows are drawn by the list, not held as widgets of their own.
    EXPECT_LT(s.list->findChildren<QWidget*>().size(), 20);

    s.list->setRows({rule("only.example", true, true)});
    QApplication::processEvents();
    EXPECT_EQ(s.list->rowCount(), 1);
    EXPECT_EQ(s.list->height(), s.list->rowHeight(0));
    QTest::mouseClick(s.list->viewport(), Qt::LeftButton, {}, s.list->rowRect(0).center());
    EXPECT_EQ(s.opened, std::vector<int>{0});

    s.list->setRows({});
    EXPECT_FALSE(s.list->isVisibleTo(&s.area));
}

}  // namespace
}  // namespace harrowmet
