#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QMargins>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QPainter;

// The look of a chip.
class CorvelChipStyle
{
public:
    enum class Kind { colored, standard, plain, tabBare };

    static CorvelChipStyle colored(const QColor &color) { return {Kind::colored, color}; }
    static CorvelChipStyle standard() { return {Kind::standard, {}}; }
    static CorvelChipStyle plain() { return {Kind::plain, {}}; }
    static CorvelChipStyle tabBare() { return {Kind::tabBare, {}}; }

    Kind kind() const { return m_kind; }
    // The colour of a colored style (invalid for the others).
    QColor color() const { return m_color; }

    // Two colored styles are equal when their colours are.
    friend bool operator==(const CorvelChipStyle &a, const CorvelChipStyle &b)
    {
        return a.m_kind == b.m_kind && (a.m_kind != Kind::colored || a.m_color == b.m_color);
    }

private:
    CorvelChipStyle(Kind kind, const QColor &color)
        : m_kind(kind)
        , m_color(color)
    {
    }
    Kind m_kind;
    QColor m_color;
};

enum class CorvelChipSize { compact, comfortable };

// A chip's chrome without its content: padding, a radius-8 fill and a 1-pixel inside
// outline, coloured by style and selection.
struct CorvelChipChrome
{
    bool isSelected = false;
    QColor tint;
    CorvelChipStyle style = CorvelChipStyle::standard();
    CorvelChipSize size = CorvelChipSize::comfortable;

    static constexpr qreal kRadius = 8;

    QMargins padding() const;
    QColor fill() const;
    QColor stroke() const;
    // The content colour; disabled content takes the tertiary text colour.
    QColor foreground(bool isDisabled = false) const;

    void paint(QPainter &painter, const QRectF &rect) const;
};

// Restyles any widget as a chip: it becomes the content of a new container that paints the
// chrome (the container takes the widget's place in its parent's layout) and sets the
// widget's foreground colour. Returns the container.
QWidget *corvelChipChrome(QWidget *content, bool isSelected, const QColor &tint, const CorvelChipStyle &style,
                          CorvelChipSize size);

// The chip button: an optional leading symbol (system font 12 medium), the label
// (demi-bold 14 when selected, medium otherwise) and an optional trailing widget, 4 apart,
// in the chip chrome. Clicks run `action`; a disabled chip ignores them and greys its text.
class CorvelChip : public QAbstractButton
{
    Q_OBJECT

public:
    CorvelChip(const QString &label, const std::optional<QString> &icon, bool isSelected, const QColor &tint,
               const CorvelChipStyle &style, CorvelChipSize size, bool isDisabled = false, QWidget *trailing = nullptr,
               std::function<void()> action = {}, QWidget *parent = nullptr);

    QString label() const { return text(); }
    std::optional<QString> icon() const { return m_icon; }
    bool isSelected() const { return m_chrome.isSelected; }
    void setSelected(bool selected);
    const CorvelChipChrome &chrome() const { return m_chrome; }
    bool isDisabled() const { return !isEnabled(); }
    QWidget *trailing() const { return m_trailing; }

    QColor foreground() const { return m_chrome.foreground(!isEnabled()); }
    QFont labelFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    QSizeF contentSize() const;
    void placeTrailing();

    std::optional<QString> m_icon;
    CorvelChipChrome m_chrome;
    QPointer<QWidget> m_trailing;
};
