#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

// The bordered text button: Medium 14 text, padding 12 by 8, radius-8 frame with a white
// hairline (0.15 pressed, 0.08 otherwise), accent background while active, 0.8 opacity
// while pressed.
class CorvelButton : public QAbstractButton
{
    Q_OBJECT
    Q_PROPERTY(bool isActive READ isActive WRITE setActive NOTIFY activeChanged)

public:
    explicit CorvelButton(const QString &text = {}, bool isActive = false, QWidget *parent = nullptr);

    bool isActive() const { return m_isActive; }
    void setActive(bool active);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void activeChanged(bool active);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_isActive;
};

// The round icon button: the symbol in a `size`-square frame, a circle filled with the
// selection colour while pressed, a white 0.08 ring, 0.8 opacity while pressed.
class CorvelIconButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit CorvelIconButton(const QString &symbol, qreal size = 32, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    qreal buttonSize() const { return m_size; }
    void setButtonSize(qreal size);
    // Size and colour of the symbol inside the circle.
    void setSymbolStyle(qreal pixelSize, const QColor &color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    QString m_symbol;
    qreal m_size;
    qreal m_symbolPixelSize = 14;
    QColor m_symbolColor;
};

// A plain-style button showing only a symbol (no chrome): the header actions of panels,
// the panel toggle and the sidebar toggle.
class CorvelSymbolButton : public QAbstractButton
{
    Q_OBJECT

public:
    CorvelSymbolButton(const QString &symbol, qreal pixelSize, const QColor &color, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    qreal pixelSize() const { return m_pixelSize; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    qreal m_pixelSize;
    QColor m_color;
};
