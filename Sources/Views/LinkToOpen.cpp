#include "LinkToOpen.h"

#include <QStringList>

QUrl linkToOpen(const QUrl &url)
{
    if (url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) != 0)
        return url;
    QStringList kept;
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString &field : query.split(u'&', Qt::SkipEmptyParts)) {
        // Field names are matched decoded and without regard to case, as mail programs read them.
        const QString name = QUrl::fromPercentEncoding(field.section(u'=', 0, 0).toUtf8()).toLower();
        if (name == QLatin1String("subject") || name == QLatin1String("body"))
            kept.append(field);
    }
    QUrl safe = url;
    safe.setQuery(kept.isEmpty() ? QString() : kept.join(u'&'));
    safe.setFragment(QString());
    return safe;
}
