#pragma once

#include "FeedbackService.h"
#include "LoopbackHttpServer.h"
#include "TlsRelay.h"

#include <QSslConfiguration>

#include <memory>
#include <optional>

// The feedback server stand-in for what PocketBase cannot be made to do (exact wire bytes,
// chosen statuses and bodies, hangs): the scripted server behind TLS, and services that
// trust the test's authority and nothing else.
struct FeedbackServerStandIn
{
    LoopbackHttpServer server;
    std::optional<TestAuthority> authority;
    std::unique_ptr<TlsRelay> front;

    bool start(QString *error)
    {
        if (!server.start()) {
            *error = QStringLiteral("no loopback port");
            return false;
        }
        authority = TestAuthority::generate(error);
        if (!authority)
            return false;
        front = std::make_unique<TlsRelay>(*authority, server.port());
        if (!front->start()) {
            *error = QStringLiteral("no TLS port");
            return false;
        }
        return true;
    }

    QString url(const QString &path) const { return front->origin() + path; }

    // A service for the records endpoint that trusts the test authority only.
    FeedbackService trustedService() const
    {
        FeedbackService service(FeedbackService::recordsEndpoint(front->origin()));
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates({authority->authority});
        service.setSslConfiguration(configuration);
        return service;
    }
};
