#include "KeychainHelper.h"

#include "AppIdentity.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// Items carry the two attributes service and account; the schema name itself is not
// matched, so items stay readable whatever our schema is called.
const SecretSchema *schema()
{
    static const SecretSchema s = {"com.studiocorvel.CorvelMeeting.GenericPassword",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// A keyring that never answers (a prompt nobody can see, a hung daemon) must not freeze
// the caller: every call is cancelled after this long.
constexpr auto kCallLimit = std::chrono::seconds(5);

// Runs one synchronous libsecret call on a worker thread, with a cancellable tripped at the
// limit. A caller on the GUI thread waits in a local event loop that serves everything but
// user input, so the windows keep painting and their timers keep running while the keyring
// takes its time; any other caller just blocks.
template <typename Call>
auto withDeadline(Call call)
{
    using Result = decltype(call(nullptr));
    GCancellable *cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Result> result;
    QCoreApplication *app = QCoreApplication::instance();
    const bool onGuiThread = app && QThread::currentThread() == app->thread();
    QEventLoop loop;

    std::thread worker([&] {
        Result value = call(cancellable);
        {
            std::lock_guard lock(mutex);
            result = std::move(value);
            done = true;
        }
        finished.notify_one();
        if (onGuiThread)
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    if (onGuiThread) {
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, [cancellable] { g_cancellable_cancel(cancellable); });
        limit.start(kCallLimit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        // The loop also ends when the application quits: then the call is not waited for.
        std::lock_guard lock(mutex);
        if (!done)
            g_cancellable_cancel(cancellable);
    } else {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, kCallLimit, [&] { return done; }))
            g_cancellable_cancel(cancellable);
    }
    worker.join();
    g_object_unref(cancellable);
    return *result;
}

} // namespace

KeychainHelper &KeychainHelper::shared()
{
    static KeychainHelper instance;
    return instance;
}

KeychainHelper::KeychainHelper()
    : m_service(AppIdentity::applicationId())
{
}

bool KeychainHelper::save(const QString &value, const QString &key)
{
    if (value.isEmpty())
        return remove(key);
    const QByteArray service = m_service.toUtf8();
    const QByteArray account = key.toUtf8();
    const QByteArray secret = value.toUtf8();
    const QByteArray label = (m_service + QLatin1Char('/') + key).toUtf8();
    // Storing with the same attributes replaces the existing item in one step, so a
    // failure leaves the previous value in place.
    return withDeadline([&](GCancellable *cancellable) {
        GError *error = nullptr;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                       secret.constData(), cancellable, &error, "service",
                                                       service.constData(), "account", account.constData(), nullptr);
        if (error)
            g_error_free(error);
        return ok == TRUE;
    });
}

std::optional<QString> KeychainHelper::loadString(const QString &key)
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray account = key.toUtf8();
    return withDeadline([&](GCancellable *cancellable) -> std::optional<QString> {
        GError *error = nullptr;
        gchar *secret = secret_password_lookup_sync(schema(), cancellable, &error, "service", service.constData(),
                                                    "account", account.constData(), nullptr);
        if (error)
            g_error_free(error);
        if (!secret)
            return std::nullopt;
        std::optional<QString> result;
        const gsize length = strlen(secret);
        if (g_utf8_validate(secret, gssize(length), nullptr))
            result = QString::fromUtf8(secret, qsizetype(length));
        secret_password_free(secret);
        return result;
    });
}

bool KeychainHelper::remove(const QString &key)
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray account = key.toUtf8();
    return withDeadline([&](GCancellable *cancellable) {
        GError *error = nullptr;
        secret_password_clear_sync(schema(), cancellable, &error, "service", service.constData(), "account",
                                   account.constData(), nullptr);
        const bool ok = error == nullptr;
        if (error)
            g_error_free(error);
        return ok;
    });
}
