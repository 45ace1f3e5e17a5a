#pragma once

#include <QColor>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

class CorvelSplitShellHandle;

// The main window's frame: a full-window glass base (vibrancy plus a tint) under a row of
// a collapsible sidebar card on the left and the content filling the rest. The card's
// width follows a drag of the 9-pixel handle at its right edge, clamped to
// [minSidebarWidth, maxSidebarWidth]. The width is not stored: every shell starts at the
// ideal width. Whether the sidebar shows and all colours come from the caller.
class CorvelSplitShell : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(qreal sidebarWidth READ sidebarWidth NOTIFY sidebarWidthChanged)
    Q_PROPERTY(bool isSidebarCollapsed READ isSidebarCollapsed WRITE setSidebarCollapsed)

public:
    // Card padding and handle geometry, in logical pixels.
    static constexpr qreal kCardPadding = 8;
    static constexpr qreal kHandleWidth = 9;
    static constexpr qreal kCardRadius = 14;

    explicit CorvelSplitShell(qreal minSidebarWidth = 180, qreal idealSidebarWidth = 220, qreal maxSidebarWidth = 320,
                              QWidget *parent = nullptr);

    // The shell takes ownership of both widgets.
    void setSidebar(QWidget *sidebar);
    void setContent(QWidget *content);
    QWidget *sidebar() const { return m_sidebar; }
    QWidget *content() const { return m_content; }

    bool isSidebarCollapsed() const { return m_collapsed; }
    // With `animated`, the card slides in from / out to the leading edge (ease-in-out
    // 0.2 s, through the kit's animation switch); otherwise it appears or goes at once.
    void setSidebarCollapsed(bool collapsed, bool animated = false);

    void setBase(const QColor &color, qreal opacity);
    void setSidebarCard(const QColor &color, qreal opacity);
    QColor baseColor() const { return m_baseColor; }
    qreal baseOpacity() const { return m_baseOpacity; }
    QColor sidebarCardColor() const { return m_cardColor; }
    qreal sidebarCardOpacity() const { return m_cardOpacity; }

    qreal minSidebarWidth() const { return m_minWidth; }
    qreal maxSidebarWidth() const { return m_maxWidth; }
    qreal sidebarWidth() const { return m_sidebarWidth; }
    bool isDragging() const { return m_dragStartWidth.has_value(); }

    // The card's visible rectangle and the handle's strip, in shell coordinates (empty
    // while collapsed).
    QRectF sidebarCardRect() const;
    QRectF handleRect() const;
    QWidget *resizeHandle() const;

Q_SIGNALS:
    void sidebarWidthChanged(qreal width);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class CorvelSplitShellHandle;
    // Drag bookkeeping, fed by the handle with positions in global (screen) coordinates: the
    // width follows the pointer's travel since the press, so the handle moving with the
    // card does not feed back into the measurement.
    void handlePressed(qreal globalX, qreal globalY);
    void handleMoved(qreal globalX, qreal globalY);
    void handleReleased();

    void relayout();
    qreal revealedExtent() const;

    qreal m_minWidth;
    qreal m_maxWidth;
    qreal m_sidebarWidth;
    std::optional<qreal> m_dragStartWidth;
    std::optional<QPointF> m_pressGlobal;
    bool m_collapsed = false;
    qreal m_reveal = 1; // 1: card fully in, 0: fully out
    QVariantAnimation m_revealAnimation;
    QColor m_baseColor = Qt::black;
    qreal m_baseOpacity = 0.95;
    QColor m_cardColor = Qt::black;
    qreal m_cardOpacity = 0.95;
    QPointer<QWidget> m_sidebar;
    QPointer<QWidget> m_content;
    QWidget *m_sidebarHost;
    CorvelSplitShellHandle *m_handle;
};
