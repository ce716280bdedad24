#pragma once

#include <QFrame>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

class QLabel;
class QMenu;
class QToolButton;
class QHBoxLayout;
class QVBoxLayout;

namespace harrowmet {

class InfoPopoverButtonWidget;

/// One group of a form: a header line (with an optional information button), a framed box of rows
/// and a footer line. Header and footer hide while empty.
class FormSectionWidget : public QWidget {
    Q_OBJECT
public:
    explicit FormSectionWidget(QWidget* parent = nullptr);

    void setHeader(const QString& text, std::string infoKey = {});
    void setFooter(const QString& text);
    /// A widget under the box instead of footer text (a switch).
    void setFooterWidget(QWidget* widget);
    void addRow(QWidget* row);
    /// A list inside another section's box: no frame, no margins.
    void setPlain();
    /// Removes and deletes every row.
    void clearRows();
    int rowCount() const;
    QString headerText() const;
    QString footerText() const;

private:
    QLabel* header_;
    InfoPopoverButtonWidget* info_ = nullptr;
    QHBoxLayout* headerLine_;
    QFrame* box_;
    QVBoxLayout* rows_;
    QLabel* footer_;
    QVBoxLayout* layout_;
};

/// A form that scrolls: sections stacked from the top, an error line above them.
class EditorFormWidget : public QScrollArea {
    Q_OBJECT
public:
    explicit EditorFormWidget(QWidget* parent = nullptr);

    FormSectionWidget* addSection();
    /// A widget placed between sections (the scope header).
    void addWidget(QWidget* widget);
    /// The store's error in orange; an empty key hides it.
    void setError(const std::optional<std::string>& key);
    QString errorText() const;
    QWidget* content() const { return content_; }
    /// A row in the title line, at its trailing end (the assistant's button).
    void setToolbarWidget(QWidget* widget);
    void setTitle(const QString& title, const QString& subtitle);
    QString titleText() const;
    QString subtitleText() const;

private:
    QWidget* content_;
    QVBoxLayout* layout_;
    QLabel* title_;
    QLabel* subtitle_;
    QHBoxLayout* titleLine_;
    QLabel* error_;
};

/// A row that is one button: a title over a hint, then trailing pieces and a check mark when chosen.
/// Clicked anywhere, or Space or Return with focus, it reports `activated`; disabled it reports
/// nothing. Read out as one element with the title, the hint and the selected state.
class ChoiceRowWidget : public QWidget {
    Q_OBJECT
public:
    explicit ChoiceRowWidget(QWidget* parent = nullptr);

    void setTexts(const QString& title, const QString& hint);
    void setChecked(bool checked);
    bool isChecked() const { return checked_; }
    /// A widget at the trailing end, before the check mark.
    void addTrailing(QWidget* widget);
    QString title() const;
    QString hint() const;

    std::function<void()> onActivated;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateAccessibility();
    QLabel* title_;
    QLabel* hint_;
    QLabel* check_;
    QHBoxLayout* trailing_;
    bool checked_ = false;
};

/// One rule of a list: its text over a line of small notes, then its source badge and an optional
/// chip, and for a rule the editor owns a remove button. A click opens it when it can be opened;
/// the context menu is the owner's.
class RuleRowWidget : public QWidget {
    Q_OBJECT
public:
    struct Detail {
        QString text;
        std::optional<StatusColor> color;
    };
    struct Content {
        QString title;
        std::vector<Detail> details;
        InheritanceBadge badge = InheritanceBadge::own;
        std::optional<std::pair<LocalizedText, SemanticStatus>> chip;
        bool struckThrough = false;
        bool dimmed = false;
        /// The remove button's accessible label; empty: no button.
        QString removeLabel;
        /// The accessible hint of a row that opens ("action.edit"), empty for one that does not.
        QString hint;
    };
    explicit RuleRowWidget(const Content& content, QWidget* parent = nullptr);

    std::function<void()> onOpen;
    std::function<void()> onRemove;
    /// Fills the context menu; absent: the row has none.
    std::function<void(QMenu&)> fillMenu;

    QToolButton* removeButton() const { return remove_; }
    QString titleText() const;
    QStringList detailTexts() const;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QLabel* title_;
    std::vector<QLabel*> details_;
    QToolButton* remove_ = nullptr;
};

/// Small helpers for the editors' labels.
QLabel* captionLabel(const QString& text, QWidget* parent);
void setLabelColor(QLabel* label, const StatusColor& color);

}  // namespace harrowmet
