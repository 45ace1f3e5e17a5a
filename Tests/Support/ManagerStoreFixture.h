#pragma once

// A manager over fakes together with a real store file of its own, for the persister and
// the save hooks.

#include "ManagerFixture.h"
#include "StoreFixture.h"

struct ManagerStoreFixture
{
    ManagerStoreFixture(const QTemporaryDir &dir, const char *name)
        : path(dir.filePath(QString::fromLatin1(name) + QStringLiteral(".store")))
    {
        QFile::remove(path);
        store = openMeetingStore(path);
    }

    MeetingManager &manager() { return *fixture.manager; }
    ModelContext &context() { return *store->mainContext(); }

    ManagerFixture fixture;
    QString path;
    std::unique_ptr<ModelContainer> store;
};
