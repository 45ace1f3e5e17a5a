#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A loopback stand-in for the model hub: serves fixed files by path (the query belongs to
// the path, as for the model-info listing), honours byte ranges, can cut a transfer short
// or answer with an error page, and records every request line and Range header.
class MiniHub : public QObject
{
public:
    struct File
    {
        QByteArray body;
        qsizetype cutAfter = -1; // close the connection after this many body bytes
        int errorStatus = 0;     // when set, answer with it and an error page instead
    };
    QHash<QByteArray, File> files;
    QList<QByteArray> requests;
    QList<QByteArray> ranges;

    MiniHub()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    // A loopback endpoint where nothing listens: connections are refused.
    static QByteArray refusedEndpoint()
    {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        const quint16 port = closed.serverPort();
        closed.close();
        return QByteArray("http://127.0.0.1:") + QByteArray::number(port);
    }

private:
    void serve(QTcpSocket *socket)
    {
        auto *pending = new QByteArray;
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, pending] {
            delete pending;
            socket->deleteLater();
        });
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, pending] {
            pending->append(socket->readAll());
            const qsizetype end = pending->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = pending->left(end).split('\n');
            pending->clear();
            const QByteArray path = lines.value(0).split(' ').value(1);
            requests.append(path);
            qint64 from = 0;
            for (const QByteArray &line : lines) {
                if (line.toLower().startsWith("range:")) {
                    const QByteArray value = line.mid(6).trimmed();
                    ranges.append(value);
                    from = value.mid(6, value.indexOf('-') - 6).toLongLong();
                }
            }
            respond(socket, path, from);
        });
    }

    void respond(QTcpSocket *socket, const QByteArray &path, qint64 from)
    {
        const auto found = files.constFind(path);
        if (found == files.constEnd()) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        if (found->errorStatus != 0) {
            const QByteArray page = "<html><body>" + QByteArray(20000, 'e') + "</body></html>";
            socket->write("HTTP/1.1 " + QByteArray::number(found->errorStatus) + " Error\r\nContent-Type: text/html\r\nContent-Length: "
                          + QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
            socket->disconnectFromHost();
            return;
        }
        const QByteArray body = found->body.mid(from);
        QByteArray head = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        socket->write(head);
        if (found->cutAfter >= 0 && from == 0) {
            socket->write(body.left(found->cutAfter));
            socket->flush();
            socket->abort();
            return;
        }
        socket->write(body);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
};
