#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

class CorvelTrafficLight;

// The window's own close, minimise and zoom buttons: three 12-pixel circles, 8 apart,
// neutral white at 0.22 until the pointer is over the group, then red, yellow and green
// with their symbols, all three at once. They act on the window that hosts the view; a
// view that is its own window (not yet placed in one) acts on nothing.
class CorvelTrafficLights : public QWidget
{
    Q_OBJECT

public:
    static constexpr qreal kLightSize = 12;
    static constexpr qreal kSpacing = 8;

    explicit CorvelTrafficLights(QWidget *parent = nullptr);

    bool isHovering() const { return m_isHovering; }
    QAbstractButton *closeButton() const;
    QAbstractButton *minimizeButton() const;
    QAbstractButton *zoomButton() const;

    static QColor red();
    static QColor yellow();
    static QColor green();
    static QColor idle();

    QSize sizeHint() const override;

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    // The hosting window, or null while the view is not inside one.
    QWidget *hostWindow() const;
    void setHovering(bool hovering);

    bool m_isHovering = false;
    CorvelTrafficLight *m_lights[3];
};
