#include "CorvelStatusComponents.h"

#include "CorvelDesignSystem.h"
#include "CorvelPainting.h"

#include <QFontMetricsF>
#include <QGraphicsEffect>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>

namespace {
QFont sectionFont()
{
    return corvelSystemFont(13, QFont::Medium);
}

QFont badgeFont()
{
    QFont font = corvelSystemFont(12, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    return font;
}

QFont countFont()
{
    return corvelSystemFont(12, QFont::DemiBold);
}

constexpr qreal kGlowRadius = 4;
} // namespace

void corvelSectionHeader(QWidget &widget)
{
    widget.setFont(sectionFont());
    corvelSetForeground(widget, Color::corvelTextSecondary());
}

CorvelSectionHeader::CorvelSectionHeader(const QString &title, QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setText(title);
    corvelSectionHeader(*this);
}

CorvelStatusDot::CorvelStatusDot(const QColor &color, qreal size, bool glow, QWidget *parent)
    : QWidget(parent)
    , m_color(color)
    , m_size(size)
    , m_glow(glow)
    , m_glowRadius(kGlowRadius)
{
    setFixedSize(sizeHint());
    updateGlow();
}

void CorvelStatusDot::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    updateGlow();
    update();
}

void CorvelStatusDot::setGlow(bool glow)
{
    if (m_glow == glow)
        return;
    m_glow = glow;
    updateGlow();
}

namespace {
// The dot's halo: the dot blurred with a Gaussian whose reach is the glow radius (standard
// deviation half of it), drawn as a radial falloff around the dot, outside the dot's own
// square. A drop-shadow effect spreads too thinly at this size to read as a glow.
class CorvelGlowEffect : public QGraphicsEffect
{
public:
    CorvelGlowEffect(const QColor &color, qreal dotSize, QObject *parent)
        : QGraphicsEffect(parent)
        , m_color(color)
        , m_dotSize(dotSize)
    {
    }

    void setColor(const QColor &color)
    {
        m_color = color;
        update();
    }
    void setShape(qreal radius, qreal scale)
    {
        if (qFuzzyCompare(radius, m_radius) && qFuzzyCompare(scale, m_scale))
            return;
        m_radius = radius;
        m_scale = scale;
        updateBoundingRect();
        update();
    }

    QRectF boundingRectFor(const QRectF &rect) const override
    {
        const qreal reach = (m_dotSize / 2 + 3 * sigma()) * m_scale - m_dotSize / 2;
        return rect.adjusted(-reach, -reach, reach, reach);
    }

protected:
    void draw(QPainter *painter) override
    {
        const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
        const QPointF centre = source.center();
        const qreal inner = m_dotSize / 2 * m_scale;
        CorvelPainting::paintGlow(*painter, centre, inner, sigma() * m_scale, Color::withOpacity(m_color, 0.5));
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        // The dot itself is drawn here, not taken from the widget's source image: that image
        // came out empty when an already painted window was rendered into another image.
        painter->setBrush(m_color);
        painter->drawEllipse(centre, inner, inner);
        painter->restore();
    }

private:
    qreal sigma() const { return m_radius / 2; }

    QColor m_color;
    qreal m_dotSize;
    qreal m_radius = kGlowRadius;
    qreal m_scale = 1;
};
} // namespace

void CorvelStatusDot::updateGlow()
{
    if (!m_glow) {
        setGraphicsEffect(nullptr);
        return;
    }
    auto *effect = dynamic_cast<CorvelGlowEffect *>(graphicsEffect());
    if (effect) {
        effect->setColor(m_color);
    } else {
        effect = new CorvelGlowEffect(m_color, m_size, this);
        setGraphicsEffect(effect);
    }
    effect->setShape(m_glowRadius, m_scale);
}

void CorvelStatusDot::setGlowRadius(qreal radius)
{
    if (qFuzzyCompare(radius, m_glowRadius))
        return;
    m_glowRadius = radius;
    updateGlow();
}

void CorvelStatusDot::setScale(qreal scale)
{
    if (qFuzzyCompare(scale, m_scale))
        return;
    m_scale = scale;
    updateGlow();
}

QSize CorvelStatusDot::sizeHint() const
{
    const int side = qCeil(m_size);
    return {side, side};
}

void CorvelStatusDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF circle(QRectF(rect()).center() - QPointF(m_size / 2, m_size / 2), QSizeF(m_size, m_size));
    CorvelPainting::fillRounded(painter, circle, m_size / 2, m_color);
}

CorvelPillBadge::CorvelPillBadge(const QString &text, const QColor &tint, CorvelPillBadgeStyle style, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_tint(tint)
    , m_style(style)
{
    setFont(badgeFont());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QColor CorvelPillBadge::fillColor() const
{
    return m_style == CorvelPillBadgeStyle::solid ? m_tint : Color::withOpacity(m_tint, 0.18);
}

QColor CorvelPillBadge::foregroundColor() const
{
    return m_style == CorvelPillBadgeStyle::solid ? QColor(Qt::white) : m_tint;
}

QSize CorvelPillBadge::sizeHint() const
{
    const QFontMetricsF metrics(font());
    return QSizeF(metrics.horizontalAdvance(displayedText()) + 12, metrics.height() + 4).toSize();
}

void CorvelPillBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CorvelPainting::fillCapsule(painter, rect(), fillColor());
    painter.setFont(font());
    painter.setPen(foregroundColor());
    painter.drawText(QRectF(rect()).adjusted(6, 2, -6, -2), Qt::AlignCenter, displayedText());
}

CorvelDivider::CorvelDivider(QWidget *parent)
    : CorvelDivider(1.0, kInset, parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

CorvelDivider::CorvelDivider(qreal opacity, qreal inset, QWidget *parent)
    : QWidget(parent)
    , m_opacity(opacity)
    , m_inset(inset)
{
    setFixedHeight(1);
}

QRectF CorvelDivider::lineRect() const
{
    return QRectF(m_inset, 0, qMax<qreal>(0, width() - 2 * m_inset), 1);
}

QColor CorvelDivider::color() const
{
    return Color::withOpacity(Color::corvelDivider(), m_opacity);
}

QSize CorvelDivider::sizeHint() const
{
    return {int(2 * m_inset), 1};
}

void CorvelDivider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(lineRect(), color());
}

CorvelCountBadge::CorvelCountBadge(int count, const QColor &tint, QWidget *parent)
    : QWidget(parent)
    , m_count(count)
    , m_tint(tint)
{
    setFont(countFont());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CorvelCountBadge::setCount(int count)
{
    if (m_count == count)
        return;
    m_count = count;
    updateGeometry();
    update();
}

qreal CorvelCountBadge::cellWidth(QChar c) const
{
    const QFontMetricsF metrics(font());
    if (!c.isDigit())
        return metrics.horizontalAdvance(c);
    // Every digit takes the widest digit's cell, so the count keeps its width as it changes.
    qreal widest = 0;
    for (char d = '0'; d <= '9'; ++d)
        widest = qMax(widest, metrics.horizontalAdvance(QLatin1Char(d)));
    return widest;
}

QSize CorvelCountBadge::sizeHint() const
{
    qreal width = 0;
    for (QChar c : displayedText())
        width += cellWidth(c);
    return QSizeF(width, QFontMetricsF(font()).height()).toSize() + QSize(1, 0);
}

void CorvelCountBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(m_tint);
    qreal x = 0;
    for (QChar c : displayedText()) {
        const qreal cell = cellWidth(c);
        painter.drawText(QRectF(x, 0, cell, height()), Qt::AlignCenter, QString(c));
        x += cell;
    }
}
