#pragma once

#include <QLoggingCategory>
#include <QString>

// Collects every message logged while it lives, the app's debug level switched on.
class LogCapture
{
public:
    LogCapture()
    {
        text().clear();
        QLoggingCategory::setFilterRules(QStringLiteral("com.studiocorvel.CorvelMeeting.app.debug=true"));
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    // What was logged, one message per line; stays readable after the capture ends.
    static QString &text()
    {
        static QString captured;
        return captured;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { text() += message + QLatin1Char('\n'); }
    QtMessageHandler m_previous = nullptr;
};
