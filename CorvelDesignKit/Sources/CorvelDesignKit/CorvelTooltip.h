#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QGraphicsOpacityEffect;
class QVariantAnimation;

// Where a tooltip pill may go, and how far it is shifted to stay inside.
namespace CorvelTooltipPositioning {

// The bounds the pill stays inside, in the coordinates of the anchor's window: the
// anchor's own window's content; with no anchor (or no window) the primary screen's
// available area; with no screen either, an unbounded rectangle.
QRectF containerBounds(const QWidget *anchor);

// The horizontal shift that keeps a pill of `pillSize`, centred on `anchorFrame`, at least
// 8 pixels inside `container` (the left edge wins when both sides overflow); 0 while
// the pill or the container has no width.
qreal horizontalCorrection(const QRectF &anchorFrame, const QSizeF &pillSize, const QRectF &container);

} // namespace CorvelTooltipPositioning

// The dark pill itself: the text (Medium 12, white 0.9, centred, wrapping within the
// pill's 220-pixel maximum) and an optional dimmer shortcut line. It never takes the
// pointer.
class CorvelTooltipPill : public QWidget
{
    Q_OBJECT

public:
    static constexpr qreal kMaximumWidth = 220;

    CorvelTooltipPill(const QString &text, const std::optional<QString> &shortcut, QWidget *parent = nullptr);

    void setTexts(const QString &text, const std::optional<QString> &shortcut);
    QString text() const { return m_text; }
    std::optional<QString> shortcut() const { return m_shortcut; }

    // The pill's ideal size: its content's natural size, wrapped at the maximum width.
    QSize sizeHint() const override;

    static QColor fillColor();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QSizeF textSize() const;

    QString m_text;
    std::optional<QString> m_shortcut;
};

// The delayed hover tooltip of one anchor widget. Pointer enters: after 350 ms, if the
// pointer is still over the anchor, the pill fades in over 0.1 s inside the anchor's
// window, 30 pixels above the anchor's top edge (edge Top) or below its bottom edge (any
// other edge). Leaving hides it at once; a click on the anchor hides it (the anchor still
// gets the click). Each entry starts its own wait, never cancelled: any wait that ends
// while the pointer is over the anchor shows the pill. One tooltip shows at a time: of
// nested anchors only the innermost hovered one shows its pill, the platform tooltip of a
// widget around the anchor stays away, and a pill that shows hides any other tooltip.
class CorvelTooltipModifier : public QObject
{
    Q_OBJECT

public:
    static constexpr int kShowDelayMilliseconds = 350;
    static constexpr int kFadeInMilliseconds = 100;
    static constexpr qreal kVerticalOffset = 30;

    // Runs `action` after `milliseconds` unless `context` is gone by then.
    using Scheduler = std::function<void(int milliseconds, QObject *context, std::function<void()> action)>;
    // Tests hand in a scheduler they advance by hand; none restores the timer-based one.
    static void setSchedulerForTesting(Scheduler scheduler);

    CorvelTooltipModifier(QWidget *anchor, const QString &text, const std::optional<QString> &shortcut, Qt::Edge edge);
    ~CorvelTooltipModifier() override;

    void setText(const QString &text, const std::optional<QString> &shortcut = std::nullopt);
    QString text() const { return m_text; }
    std::optional<QString> shortcut() const { return m_shortcut; }
    Qt::Edge edge() const { return m_edge; }

    bool isHovering() const { return m_isHovering; }
    bool isShown() const { return m_isShown; }
    // The pill while shown, else null.
    CorvelTooltipPill *pill() const { return m_isShown ? m_pill.data() : nullptr; }

    // Where the pill goes, in the anchor's window's coordinates.
    QRectF pillGeometry() const;

    // The modifier attached to `anchor`, if any.
    static CorvelTooltipModifier *of(const QWidget *anchor);

Q_SIGNALS:
    void shownChanged(bool shown);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void pointerEntered();
    void pointerLeft();
    void delayEnded();
    bool isHoveringInnerAnchor() const;
    void show();
    void hide();

    QPointer<QWidget> m_anchor;
    QString m_text;
    std::optional<QString> m_shortcut;
    Qt::Edge m_edge;
    bool m_isHovering = false;
    bool m_isShown = false;
    QPointer<CorvelTooltipPill> m_pill;
    QGraphicsOpacityEffect *m_fade = nullptr;
    QVariantAnimation *m_fadeAnimation = nullptr;
};

// Gives `anchor` the kit's hover tooltip (or changes the text of the one it has) and
// returns it. The system's views pass no shortcut and the bottom edge.
CorvelTooltipModifier *corvelTooltip(QWidget *anchor, const QString &text,
                                     const std::optional<QString> &shortcut = std::nullopt,
                                     Qt::Edge edge = Qt::BottomEdge);
