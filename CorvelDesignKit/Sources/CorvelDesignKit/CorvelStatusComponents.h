#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

// Restyles a widget as a section title: system font 13 medium, secondary text colour.
void corvelSectionHeader(QWidget &widget);

// A section title (shown verbatim, as plain text).
class CorvelSectionHeader : public QLabel
{
    Q_OBJECT

public:
    explicit CorvelSectionHeader(const QString &title, QWidget *parent = nullptr);
    QString title() const { return text(); }
};

// A filled circle of `size` pixels; with `glow`, a soft halo of its own colour at half
// opacity, 4 pixels out, drawn around it (outside the widget's own square).
class CorvelStatusDot : public QWidget
{
    Q_OBJECT

public:
    CorvelStatusDot(const QColor &color, qreal size, bool glow, QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    qreal dotSize() const { return m_size; }
    bool glow() const { return m_glow; }
    void setColor(const QColor &color);
    void setGlow(bool glow);
    // The halo's reach in points (4 unless set) and the scale of dot and halo about the
    // dot's centre (1 unless set; a pulse swells it); both show only while it glows.
    qreal glowRadius() const { return m_glowRadius; }
    void setGlowRadius(qreal radius);
    qreal scale() const { return m_scale; }
    void setScale(qreal scale);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateGlow();

    QColor m_color;
    qreal m_size;
    bool m_glow;
    qreal m_glowRadius;
    qreal m_scale = 1;
};

enum class CorvelPillBadgeStyle { soft, solid };

// A capsule label: the text in capitals (system font 12 bold, tracking 0.3), padded 6 by
// 2; solid: white on the tint; soft: the tint on the tint at 0.18.
class CorvelPillBadge : public QWidget
{
    Q_OBJECT

public:
    CorvelPillBadge(const QString &text, const QColor &tint, CorvelPillBadgeStyle style, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    QString displayedText() const { return m_text.toUpper(); }
    QColor tint() const { return m_tint; }
    CorvelPillBadgeStyle style() const { return m_style; }
    QColor fillColor() const;
    QColor foregroundColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_tint;
    CorvelPillBadgeStyle m_style;
};

// A 1-pixel line in the divider colour, as wide as offered less 12 pixels each side; it
// spreads across its row.
class CorvelDivider : public QWidget
{
    Q_OBJECT

public:
    static constexpr qreal kInset = 12;
    explicit CorvelDivider(QWidget *parent = nullptr);
    // The divider colour at an extra opacity, `inset` pixels short of each side, taking the
    // width its layout gives (the rules between the sections of a pane).
    CorvelDivider(qreal opacity, qreal inset, QWidget *parent = nullptr);
    // The line, in the divider's coordinates.
    QRectF lineRect() const;
    QColor color() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_opacity;
    qreal m_inset;
};

// A plain decimal count (no grouping) in the system font 12 semibold with digits of one
// width, in `tint`, no background.
class CorvelCountBadge : public QWidget
{
    Q_OBJECT

public:
    CorvelCountBadge(int count, const QColor &tint, QWidget *parent = nullptr);

    int count() const { return m_count; }
    void setCount(int count);
    QString displayedText() const { return QString::number(m_count); }
    QColor tint() const { return m_tint; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal cellWidth(QChar c) const;

    int m_count;
    QColor m_tint;
};
