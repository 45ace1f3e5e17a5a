#pragma once

// For the initTestCase of tests that need the desktop keyring. Include KeychainHelper.h
// first; the test target links the keychain.
#include <QUuid>
#include <QtTest>

// Skips the test case when no keyring answers, and fails it when the test script has proved
// its own Secret Service works (CORVEL_SECRET_SERVICE) yet the keychain cannot save there.
#define CORVEL_REQUIRE_KEYCHAIN()                                                                                       \
    do {                                                                                                               \
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))                                                   \
            QSKIP("no session bus; run through scripts/test.sh, which starts gnome-keyring");                         \
        const QString probe = QStringLiteral("probe-") + QUuid::createUuid().toString(QUuid::WithoutBraces);           \
        const bool saved = KeychainHelper::shared().save(QStringLiteral("x"), probe);                                  \
        if (!saved && qEnvironmentVariableIsSet("CORVEL_SECRET_SERVICE"))                                              \
            QFAIL("the test script's Secret Service works, yet the keychain could not save");                         \
        if (!saved)                                                                                                    \
            QSKIP("the Secret Service does not store items here");                                                     \
        KeychainHelper::shared().remove(probe);                                                                        \
    } while (false)
