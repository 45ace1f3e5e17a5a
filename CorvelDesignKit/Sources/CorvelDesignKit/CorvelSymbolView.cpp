#include "CorvelSymbolView.h"

#include "CorvelSymbols.h"

#include <QPainter>

CorvelSymbolView::CorvelSymbolView(const QString &symbol, qreal pixelSize, const QColor &color, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_pixelSize(pixelSize)
    , m_color(color)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
}

void CorvelSymbolView::setSymbol(const QString &symbol)
{
    m_symbol = symbol;
    update();
}

void CorvelSymbolView::setColor(const QColor &color)
{
    m_color = color;
    update();
}

QSize CorvelSymbolView::sizeHint() const
{
    return CorvelSymbols::boxSize(m_pixelSize);
}

void CorvelSymbolView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CorvelSymbols::paint(painter, rect(), m_symbol, m_pixelSize, m_color);
}
