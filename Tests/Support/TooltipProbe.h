#pragma once

// What tooltips a person sees: the kit's pills and the platform's own, and the requests
// Qt makes for one when the pointer rests, for checks that one tooltip shows at a time.

#include "CorvelDesignKit/CorvelTooltip.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QStringList>
#include <QToolTip>
#include <QWidget>

// Every tooltip on screen, the kit's pills first.
inline QStringList visibleTooltips()
{
    QStringList texts;
    for (QWidget *widget : QApplication::allWidgets())
        if (auto *pill = qobject_cast<CorvelTooltipPill *>(widget); pill && pill->isVisible())
            texts.append(pill->text());
    if (QToolTip::isVisible())
        texts.append(QToolTip::text());
    return texts;
}

// Counts the tooltip requests Qt sends to one widget once the pointer has rested on it,
// seen before any handler of the widget's or its parents' answers them.
class TooltipRequests : public QObject
{
public:
    explicit TooltipRequests(QWidget *widget)
        : m_widget(widget)
    {
        qApp->installEventFilter(this);
    }

    int count() const { return m_count; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget && event->type() == QEvent::ToolTip)
            ++m_count;
        return false;
    }

private:
    QPointer<QWidget> m_widget;
    int m_count = 0;
};
