#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QToolButton>

class CorvelStatusDot;
class QLabel;
class QWidget;

// Small building blocks shared by the summary pane, its header and the LLM sheet.
namespace SummaryViewParts {

// A plain-text label (values are never read as markup).
QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);

// A plain-style button: symbol and caption side by side on a rounded fill.
struct ChipStyle
{
    qreal symbolSize = 10;
    QFont font;
    QColor foreground;
    QColor fill = Qt::transparent;
    int paddingX = 8;
    int paddingY = 4;
    int radius = 4;
};

class ChipButton : public QToolButton
{
    Q_OBJECT

public:
    ChipButton(const QString &symbol, const QString &caption, const ChipStyle &style, QWidget *parent = nullptr);
    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    void setForeground(const QColor &color);
    void setFill(const QColor &color);

protected:
    void changeEvent(QEvent *event) override;

private:
    void restyle();

    QString m_symbol;
    ChipStyle m_style;
};

// A row of a small filled circle and a text, as the readiness line and the badges use.
class StatusRow : public QWidget
{
    Q_OBJECT

public:
    StatusRow(qreal dotSize, int spacing, const QFont &font, QWidget *parent = nullptr);
    void set(const QString &text, const QColor &dotColor, const QColor &textColor);
    QString text() const;
    QColor dotColor() const;

private:
    CorvelStatusDot *m_dot;
    QLabel *m_label;
};

// The system font at a size, in its monospaced design.
QFont monospacedSystemFont(qreal size);

} // namespace SummaryViewParts
