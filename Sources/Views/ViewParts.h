#pragma once

#include "CorvelDesignKit/CorvelDesignSystem.h"

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QTimer>
#include <QWidget>

class QHBoxLayout;
class QMessageBox;
class QScrollArea;

// Small pieces the main window's views are built from.

// A label that shows its text literally (outside text never becomes markup).
QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);

// Sets the box's informative text, shown literally: the box would read text that looks
// like markup as rich text (it often quotes a user's title).
void setPlainInformativeText(QMessageBox &box, const QString &text);

// A window-modal confirmation, deleted when it closes: `title` as its title and text, the
// message shown literally (it often quotes a title), the style's warning icon.
QMessageBox *makeConfirmation(QWidget *parent, const QString &title, const QString &message);
// Adds Cancel and the destructive button, which is drawn in the kit's destructive colour;
// the platform's button order places them by their roles. Cancel is the default and the
// escape button, so Return or Escape never deletes; deleting takes a click (or Space once
// tabbed to it). Returns the destructive button.
QAbstractButton *addCancelAndConfirm(QMessageBox &box, const QString &confirmText);

// A frameless, vertically scrolling area around `content` that paints nothing of its own,
// so the window glass shows through: QScrollArea::setWidget turns the content's
// background filling on, which would lay the palette's grey over the glass.
QScrollArea *clearScrollArea(QWidget *content, QWidget *parent = nullptr);

// An honest stand-in for a slot of the window that nobody has filled yet: the text,
// centred and dim.
QWidget *emptySlot(const QString &objectName, const QString &text, QWidget *parent = nullptr);

// Keeps a clock label from changing width as its digits change (the face's digits are
// not all one width): at least as wide as the widest minutes-and-seconds text.
void holdClockWidth(QLabel &label);

// The platform-style indeterminate spinner, drawn at `size` pixels. It turns while
// animations are on; no percentage is shown.
class ActivitySpinner : public QWidget
{
    Q_OBJECT

public:
    explicit ActivitySpinner(qreal size, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    qreal m_size;
    int m_angle = 0;
    QTimer m_timer;
};

// A 1-pixel rule in the divider colour, `length` high.
class VerticalRule : public QWidget
{
    Q_OBJECT

public:
    explicit VerticalRule(qreal length, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_length;
};

// A container that paints a rounded fill behind its children (badges, banners).
class RoundedFill : public QWidget
{
    Q_OBJECT

public:
    RoundedFill(const QColor &color, qreal radius, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    qreal m_radius;
};

// A plain-style button whose label is a row of child widgets on a rounded (or capsule)
// fill with an optional stroke. The children never take the pointer.
class RowButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit RowButton(QWidget *parent = nullptr);

    QHBoxLayout *row() const { return m_row; }
    // Adds a child to the label row and lets clicks through it.
    void addToRow(QWidget *child);

    void setBackground(const QColor &fill, qreal radius, const QColor &stroke = Qt::transparent);
    // radius < 0: a capsule.
    QColor fill() const { return m_fill; }
    QColor stroke() const { return m_stroke; }
    void setPadding(int horizontal, int vertical);
    // Greys the whole label out while disabled (menus); off by default.
    void setDimmedWhenDisabled(bool dimmed);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateDimming();

    QHBoxLayout *m_row;
    bool m_dimWhenDisabled = false;
    QColor m_fill = Qt::transparent;
    QColor m_stroke = Qt::transparent;
    qreal m_radius = 0;
};
