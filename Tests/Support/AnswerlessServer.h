#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

// Plain HTTP on 127.0.0.1 that reads each request whole (its headers and the body its
// Content-Length announces), counts it by path, and closes the connection without
// answering: what a client sees when a server or a proxy loses its answer.
class AnswerlessServer final : public QTcpServer
{
public:
    bool start() { return listen(QHostAddress::LocalHost, 0); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    int arrivals(const QByteArray &path) const { return m_arrivals.value(path); }
    int connections() const { return m_connections; }
    void clearCounts()
    {
        m_arrivals.clear();
        m_connections = 0;
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        ++m_connections;
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        auto received = std::make_shared<QByteArray>();
        connect(socket, &QIODevice::readyRead, this, [this, socket, received] {
            *received += socket->readAll();
            const QByteArray &buffer = *received;
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer.left(end);
            qint64 length = 0;
            for (const QByteArray &line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer.size() < end + 4 + length)
                return;
            const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
            const QByteArray target = requestLine.value(1);
            ++m_arrivals[target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'))];
            socket->disconnectFromHost();
        });
    }

private:
    QMap<QByteArray, int> m_arrivals;
    int m_connections = 0;
};
