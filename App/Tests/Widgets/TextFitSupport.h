#pragma once

// Whether a shown window cuts any of its texts: a label or button narrower than its text needs, or a
// wrapped label lower than its lines need.

#include <QAbstractButton>
#include <QLabel>
#include <QStringList>
#include <QWidget>

namespace harrowmet::testing {

/// The texts `window` shows cut, each with the size it has and the size it needs; empty when all
/// show whole.
inline QStringList cutTexts(const QWidget& window) {
    QStringList cut;
    const auto describe = [](const QString& text, QSize has, QSize needs) {
        return QStringLiteral("\"%1\" has %2x%3, needs %4x%5")
            .arg(text.left(40))
            .arg(has.width())
            .arg(has.height())
            .arg(needs.width())
            .arg(needs.height());
    };
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || label->text().isEmpty()) continue;
        if (label->wordWrap()) {
            const int needed = label->heightForWidth(label->width());
            if (label->height() < needed) cut << describe(label->text(), label->size(), QSize(label->width(), needed));
        } else if (label->width() < label->sizeHint().width()) {
            cut << describe(label->text(), label->size(), label->sizeHint());
        }
    }
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&window) || button->text().isEmpty()) continue;
        const QSize needs = button->sizeHint();
        if (button->width() < needs.width() || button->height() < needs.height())
            cut << describe(button->text(), button->size(), needs);
    }
    return cut;
}

}  // namespace harrowmet::testing
