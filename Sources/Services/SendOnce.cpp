#include "SendOnce.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cstring>

namespace {

// A random-access body, so that Qt neither buffers it nor needs a length header from us,
// whose rewind is refused once any byte has gone out.
class OneShotBody final : public QIODevice
{
public:
    explicit OneShotBody(QByteArray data)
        : m_data(std::move(data))
    {
        open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_data.size(); }
    bool reset() override { return !m_handedOut && QIODevice::reset(); }

protected:
    qint64 readData(char *target, qint64 maxSize) override
    {
        const qint64 count = std::min<qint64>(maxSize, m_data.size() - pos());
        if (count <= 0)
            return count == 0 ? 0 : -1;
        std::memcpy(target, m_data.constData() + pos(), size_t(count));
        m_handedOut = true;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    bool m_handedOut = false;
};

} // namespace

QNetworkReply *postOnce(QNetworkAccessManager &network, const QNetworkRequest &request, const QByteArray &body)
{
    auto *device = new OneShotBody(body);
    QNetworkReply *reply = network.post(request, device);
    // Qt reads the body until the reply has finished; it goes with the reply.
    device->setParent(reply);
    return reply;
}
