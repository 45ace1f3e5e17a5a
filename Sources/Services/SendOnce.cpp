#include "SendOnce.h"

#include <QAuthenticator>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// A random-access body, so that Qt neither buffers it nor needs a length header from us.
// Once any byte has gone out it moves back only after an answer to that sending.
class OneShotBody final : public QIODevice
{
public:
    explicit OneShotBody(QByteArray data)
        : m_data(std::move(data))
    {
        open(QIODevice::ReadOnly);
    }

    // The server answered the sending that read the body; Qt may rewind it to send it again
    // (several rewinds come before the next read).
    void answered() { m_answered = true; }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_data.size(); }
    // reset() comes here too.
    bool seek(qint64 position) override
    {
        if (position < pos() && m_handedOut && !m_answered)
            return false;
        return QIODevice::seek(position);
    }

protected:
    qint64 readData(char *target, qint64 maxSize) override
    {
        const qint64 count = std::min<qint64>(maxSize, m_data.size() - pos());
        if (count <= 0)
            return count == 0 ? 0 : -1;
        std::memcpy(target, m_data.constData() + pos(), size_t(count));
        m_handedOut = true;
        m_answered = false; // a new sending waits for its own answer
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    bool m_handedOut = false;
    bool m_answered = false;
};

} // namespace

QNetworkReply *postOnce(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &body)
{
    const QUrl address = request.url();
    QNetworkRequest sent = request;
    QNetworkAccessManager *through = &network;
    if (!address.userName().isEmpty()) {
        QUrl bare = address;
        bare.setUserInfo(QString());
        sent.setUrl(bare);
        // A manager that has met these credentials before (in another request's address, or
        // given to an earlier challenge) answers the next challenge from its cache or its
        // connection without a signal, and the rewind that follows would be refused as if the
        // answer were lost. A manager of this sending's own asks every time.
        through = new QNetworkAccessManager(&network);
        through->setProxy(network.proxy());
        through->setRedirectPolicy(network.redirectPolicy());
        through->setTransferTimeout(network.transferTimeout());
    }

    auto *device = new OneShotBody(body);
    QNetworkReply *reply = through->post(sent, device);
    // Qt reads the body until the reply has finished; it goes with the reply.
    device->setParent(reply);
    if (through != &network)
        QObject::connect(reply, &QObject::destroyed, through, &QObject::deleteLater);

    // Qt announces a redirect's status before it rewinds the body to follow it; the final
    // answer's status comes too, after which nothing is sent again anyway.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, device, [device, reply] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            device->answered();
    });
    if (!address.userName().isEmpty()) {
        auto offered = std::make_shared<bool>(false);
        QObject::connect(through, &QNetworkAccessManager::authenticationRequired, device,
                         [device, reply, address, offered](QNetworkReply *challenged, QAuthenticator *authenticator) {
                             if (challenged != reply || *offered)
                                 return;
                             // Only the address's own origin gets them, wherever a redirect led.
                             const QUrl asking = reply->url();
                             if (asking.scheme() != address.scheme() || asking.host() != address.host()
                                 || asking.port() != address.port())
                                 return;
                             *offered = true;
                             authenticator->setUser(address.userName(QUrl::FullyDecoded));
                             authenticator->setPassword(address.password(QUrl::FullyDecoded));
                             device->answered();
                         });
    }
    return reply;
}
