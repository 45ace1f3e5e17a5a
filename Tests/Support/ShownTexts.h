#pragma once

// The texts a window shows a person: labels, buttons, group titles, field placeholders,
// the kit's tooltips and the items of its menus, each once, for checks on their wording.

#include "CorvelDesignKit/CorvelTooltip.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QWidget>

inline QStringList shownTexts(const QWidget *window)
{
    QStringList texts;
    const auto add = [&](const QString &text) {
        if (!text.trimmed().isEmpty() && !texts.contains(text))
            texts.append(text);
    };
    QList<QWidget *> widgets = window->findChildren<QWidget *>();
    widgets.prepend(const_cast<QWidget *>(window));
    for (QWidget *widget : widgets) {
        add(widget->windowTitle());
        add(widget->toolTip());
        if (auto *label = qobject_cast<QLabel *>(widget))
            add(label->text());
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            add(button->text());
        if (auto *group = qobject_cast<QGroupBox *>(widget))
            add(group->title());
        if (auto *field = qobject_cast<QLineEdit *>(widget))
            add(field->placeholderText());
        if (auto *editor = qobject_cast<QPlainTextEdit *>(widget))
            add(editor->placeholderText());
        if (auto *picker = qobject_cast<QComboBox *>(widget))
            for (int i = 0; i < picker->count(); ++i)
                add(picker->itemText(i));
        if (CorvelTooltipModifier *tip = CorvelTooltipModifier::of(widget))
            add(tip->text());
        for (QAction *action : widget->actions())
            add(action->text());
        if (auto *menu = qobject_cast<QMenu *>(widget))
            for (QAction *action : menu->actions())
                add(action->text());
    }
    return texts;
}

// The texts that speak of another platform: its package manager, its file manager and
// settings app, its Command key, or the Mac itself.
inline QStringList textsForAnotherPlatform(const QStringList &texts)
{
    static const QRegularExpression words(
        QStringLiteral("\\b(brew|Homebrew|Finder|System Settings|System Preferences|Command|Cmd|Mac|macOS|Dock)\\b|⌘|⌥"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList found;
    for (const QString &text : texts)
        if (words.match(text).hasMatch())
            found.append(text);
    return found;
}
