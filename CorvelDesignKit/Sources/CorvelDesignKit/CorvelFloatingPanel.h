#pragma once

#include "CorvelButtonStyle.h"

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;
class CorvelSectionHeader;

// A card of the side column: a header row (optional symbol, title, and, when given, the
// Expand and Close buttons with their tooltips) over its content. The panel only calls
// the actions; the caller decides what they do.
class CorvelFloatingPanel : public QWidget
{
    Q_OBJECT

public:
    using Action = std::function<void()>;

    CorvelFloatingPanel(const QString &title, const std::optional<QString> &icon, Action onExpand, Action onClose,
                        QWidget *content, QWidget *parent = nullptr);

    QString title() const;
    QWidget *content() const { return m_content; }
    QWidget *header() const { return m_header; }
    // The header buttons, null when the panel has no such action.
    QAbstractButton *expandButton() const { return m_expandButton; }
    QAbstractButton *closeButton() const { return m_closeButton; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_header;
    CorvelSectionHeader *m_title;
    QPointer<QWidget> m_content;
    QAbstractButton *m_expandButton = nullptr;
    QAbstractButton *m_closeButton = nullptr;
};

// A floating panel without header actions.
class CorvelGlassSection : public CorvelFloatingPanel
{
    Q_OBJECT

public:
    CorvelGlassSection(const QString &title, const std::optional<QString> &icon, QWidget *content,
                       QWidget *parent = nullptr);
};

// The side column: panels stacked 8 apart at a fixed width, with 8 pixels above, below and
// on its own side. Presenting or dismissing it inside an animation slides it in from, or
// out to, that side.
class CorvelFloatingPanelColumn : public QWidget
{
    Q_OBJECT

public:
    enum class Edge { leading, trailing };

    CorvelFloatingPanelColumn(qreal width, Edge edge, QWidget *parent = nullptr);

    // Appends a panel (the column takes ownership); removePanel deletes it.
    void addPanel(QWidget *panel);
    void insertPanel(int index, QWidget *panel);
    void removePanel(QWidget *panel);

    qreal columnWidth() const { return m_width; }
    Edge edge() const { return m_edge; }
    bool isPresented() const { return m_presented; }
    // With `animated`, slides (ease-in-out 0.2 s through the kit's animation switch).
    void setPresented(bool presented, bool animated = false);

    // Width taken in the row: the column, its side padding, scaled by how far it is in.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    qreal fullWidth() const;
    void applyProgress(qreal progress);

    qreal m_width;
    Edge m_edge;
    bool m_presented = true;
    qreal m_progress = 1;
    QWidget *m_inner;
    QVBoxLayout *m_stack;
    QVariantAnimation m_slide;
};

// The small symbol button that opens and closes a panel: the symbol at 13 pixels, accent
// while active, secondary otherwise, with the help text as its tooltip.
class CorvelPanelToggleButton : public CorvelSymbolButton
{
    Q_OBJECT

public:
    CorvelPanelToggleButton(const QString &icon, bool isActive, const QString &helpText,
                            std::function<void()> action = {}, QWidget *parent = nullptr);

    bool isActive() const { return m_isActive; }
    void setActive(bool active);
    QString helpText() const { return m_helpText; }

private:
    bool m_isActive;
    QString m_helpText;
};
