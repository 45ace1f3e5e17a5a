#include "CorvelTrafficLights.h"

#include "CorvelDesignSystem.h"
#include "CorvelPainting.h"
#include "CorvelSymbols.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>

class CorvelTrafficLight : public QAbstractButton
{
public:
    CorvelTrafficLight(const QColor &color, const QString &symbol, const CorvelTrafficLights *group, QWidget *parent)
        : QAbstractButton(parent)
        , m_color(color)
        , m_symbol(symbol)
        , m_group(group)
    {
        setFixedSize(int(CorvelTrafficLights::kLightSize), int(CorvelTrafficLights::kLightSize));
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const bool lit = m_group->isHovering();
        const QRectF circle = rect();
        CorvelPainting::fillRounded(painter, circle, circle.width() / 2, lit ? m_color : CorvelTrafficLights::idle());
        if (lit) {
            // The symbols are heavy 6.5 in the design; the icon font has one weight, so a
            // slightly larger glyph keeps the same ink.
            CorvelSymbols::paint(painter, circle, m_symbol, 8, Color::withOpacity(Qt::black, 0.55));
        }
    }

private:
    QColor m_color;
    QString m_symbol;
    const CorvelTrafficLights *m_group;
};

CorvelTrafficLights::CorvelTrafficLights(QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(int(kSpacing));
    m_lights[0] = new CorvelTrafficLight(red(), QStringLiteral("xmark"), this, this);
    m_lights[1] = new CorvelTrafficLight(yellow(), QStringLiteral("minus"), this, this);
    m_lights[2] = new CorvelTrafficLight(green(), QStringLiteral("arrow.up.left.and.arrow.down.right"), this, this);
    for (CorvelTrafficLight *light : m_lights)
        row->addWidget(light);
    connect(m_lights[0], &QAbstractButton::clicked, this, [this] {
        if (QWidget *window = hostWindow())
            window->close();
    });
    connect(m_lights[1], &QAbstractButton::clicked, this, [this] {
        if (QWidget *window = hostWindow())
            window->showMinimized();
    });
    connect(m_lights[2], &QAbstractButton::clicked, this, [this] {
        if (QWidget *window = hostWindow())
            window->isMaximized() ? window->showNormal() : window->showMaximized();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QAbstractButton *CorvelTrafficLights::closeButton() const
{
    return m_lights[0];
}

QAbstractButton *CorvelTrafficLights::minimizeButton() const
{
    return m_lights[1];
}

QAbstractButton *CorvelTrafficLights::zoomButton() const
{
    return m_lights[2];
}

QColor CorvelTrafficLights::red()
{
    return QColor::fromRgbF(1.0f, 0.373f, 0.341f);
}

QColor CorvelTrafficLights::yellow()
{
    return QColor::fromRgbF(0.996f, 0.737f, 0.18f);
}

QColor CorvelTrafficLights::green()
{
    return QColor::fromRgbF(0.157f, 0.784f, 0.251f);
}

QColor CorvelTrafficLights::idle()
{
    return Color::withOpacity(Qt::white, 0.22);
}

QSize CorvelTrafficLights::sizeHint() const
{
    return QSize(int(3 * kLightSize + 2 * kSpacing), int(kLightSize));
}

QWidget *CorvelTrafficLights::hostWindow() const
{
    QWidget *host = window();
    return host == this ? nullptr : host;
}

void CorvelTrafficLights::setHovering(bool hovering)
{
    if (m_isHovering == hovering)
        return;
    m_isHovering = hovering;
    for (CorvelTrafficLight *light : m_lights)
        light->update();
}

void CorvelTrafficLights::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    setHovering(true);
}

void CorvelTrafficLights::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    setHovering(false);
}
