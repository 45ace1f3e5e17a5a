#pragma once

// What a confirmation alert of the views must look like on this desktop, read from the
// alert as shown: the kit's warning symbol (no stock icon), buttons in the order the
// platform's button box gives their roles, Cancel the default and escape button, the
// destructive button drawn in the kit's destructive colour and every button without an
// icon.

#include "CorvelDesignKit/CorvelDesignSystem.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QImage>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <algorithm>

namespace AlertChecks {

// The button texts from left to right.
inline QStringList order(QList<QAbstractButton *> buttons)
{
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton *a, QAbstractButton *b) {
        return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    QStringList texts;
    for (QAbstractButton *button : buttons)
        texts.append(button->text());
    return texts;
}

// Pixels of the button's drawing that are clearly red.
inline int redPixels(QAbstractButton *button)
{
    QImage image(button->size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 150 && c.red() - qMax(c.green(), c.blue()) > 80)
                ++red;
        }
    return red;
}

// Faults of a shown alert whose destructive button reads `confirmText`.
inline QStringList faults(QMessageBox *box, const QString &confirmText)
{
    QStringList found;
    QAbstractButton *cancel = nullptr;
    QAbstractButton *confirm = nullptr;
    QDialogButtonBox reference;
    for (QAbstractButton *button : box->buttons()) {
        const QMessageBox::ButtonRole role = box->buttonRole(button);
        if (role == QMessageBox::RejectRole)
            cancel = button;
        if (button->text() == confirmText && role == QMessageBox::DestructiveRole)
            confirm = button;
        reference.addButton(button->text(), QDialogButtonBox::ButtonRole(role));
        if (!button->icon().isNull())
            found << QStringLiteral("\"%1\" carries an icon").arg(button->text());
    }
    if (!cancel || !confirm)
        return found << QStringLiteral("no Cancel or no destructive \"%1\"").arg(confirmText);
    if (box->defaultButton() != cancel || box->escapeButton() != cancel)
        found << QStringLiteral("Cancel is not the default and escape button");
    reference.resize(reference.sizeHint().expandedTo(QSize(600, 40)));
    reference.layout()->activate();
    if (order(box->buttons()) != order(reference.buttons()))
        found << QStringLiteral("order %1, the platform's %2")
                     .arg(order(box->buttons()).join(u','), order(reference.buttons()).join(u','));
    if (redPixels(confirm) < 10)
        found << QStringLiteral("\"%1\" is not drawn in red").arg(confirmText);
    if (redPixels(cancel) > 0)
        found << QStringLiteral("Cancel is drawn in red");
    const QImage icon = box->iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    int solid = 0;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) {
            const QColor c = icon.pixelColor(x, y);
            if (c.alpha() < 250)
                continue;
            ++solid;
            const QColor kit = Color::orange();
            if (qAbs(c.red() - kit.red()) > 30 || qAbs(c.green() - kit.green()) > 30 || qAbs(c.blue() - kit.blue()) > 30) {
                found << QStringLiteral("the icon is not the kit's orange symbol (%1 at %2,%3)")
                             .arg(c.name()).arg(x).arg(y);
                return found;
            }
        }
    if (solid < 20)
        found << QStringLiteral("no warning symbol");
    return found;
}

} // namespace AlertChecks
