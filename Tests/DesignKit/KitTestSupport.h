#pragma once

#include <QApplication>
#include <QColor>
#include <QEnterEvent>
#include <QPalette>
#include <QWidget>

#include <memory>

// Small helpers shared by the design-kit tests: colour arithmetic for expected pixels,
// hover events, and a solid window to paint components over.
namespace KitTest {

// `above` (with its alpha) composited over an opaque `below`.
inline QColor over(QColor below, QColor above)
{
    const qreal a = above.alphaF();
    return QColor(qRound(below.red() * (1 - a) + above.red() * a), qRound(below.green() * (1 - a) + above.green() * a),
                  qRound(below.blue() * (1 - a) + above.blue() * a));
}

inline bool near(QColor a, QColor b, int tolerance = 2)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

// The pointer arriving over and leaving a widget, as the window system reports them.
inline void enter(QWidget *widget)
{
    const QPointF local = QRectF(widget->rect()).center();
    QEnterEvent event(local, widget->mapTo(widget->window(), local), widget->mapToGlobal(local));
    QApplication::sendEvent(widget, &event);
}

inline void leave(QWidget *widget)
{
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(widget, &event);
}

inline std::unique_ptr<QWidget> backdrop(QSize size, QColor color = Qt::black)
{
    auto window = std::make_unique<QWidget>();
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, color);
    window->setPalette(palette);
    window->resize(size);
    return window;
}

} // namespace KitTest

#define KIT_VERIFY_NEAR(actual, expected)                                                                              \
    QVERIFY2(KitTest::near(actual, expected),                                                                          \
             qPrintable(QStringLiteral("%1 vs %2").arg((actual).name(), (expected).name())))
