#pragma once

#include <QColor>
#include <QWidget>

// One symbol at a pixel size and colour, as a small fixed-size widget.
class CorvelSymbolView : public QWidget
{
    Q_OBJECT

public:
    CorvelSymbolView(const QString &symbol, qreal pixelSize, const QColor &color, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    qreal m_pixelSize;
    QColor m_color;
};
