#pragma once

#include <QDialog>
#include <QString>

// The read-only privacy policy: where summaries, transcription, feedback and update checks
// send data, who runs those servers and how to ask for deletion. Sections 3 and 4 name the
// configured feedback and update hosts (or say that none is configured). "Done" closes it.
class PrivacyPolicyView final : public QDialog
{
    Q_OBJECT

public:
    struct Section
    {
        QString title;
        QString body;
    };

    // Hosts as configured; empty when none is.
    PrivacyPolicyView(QString feedbackHost, QString updateHost, QWidget *parent = nullptr);

    // The six sections in their order.
    static QList<Section> sections(const QString &feedbackHost, const QString &updateHost);

private:
    QWidget *section(const QString &title, const QString &body, QWidget *parent);
};
