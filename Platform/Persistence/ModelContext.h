#pragma once

#include "PersistentModel.h"
#include "Result.h"
#include "Schema.h"

class ModelContainer;

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>

#include <functional>
#include <type_traits>

// Why a save wrote nothing.
enum class StoreError {
    none,
    fileReplaced, // the store's path no longer names the file that was opened
    openFailed,   // the file now at the path could not be opened
    writeFailed,  // the transaction failed; nothing of it reached the file
};

using StoreResult = Result<void, StoreError>;

// The working set of the store: one live object per stored row (fetching a row twice gives
// the same object), plus the inserted, changed and removed objects not yet saved.
// save() writes all of them in one transaction; when it fails, nothing is written and the
// pending changes stay for the next save. GUI thread only.
//
// Owns every object inserted into or fetched from it (they are its children) until it is
// destroyed, removed ones included.
class ModelContext : public QObject
{
    Q_OBJECT

public:
    ~ModelContext() override;

    // Takes ownership. Inserting an object removed earlier brings it back.
    void insert(PersistentModel *object);
    // Marks a stored or inserted object for deletion; the object itself stays valid.
    void remove(PersistentModel *object);

    // Every live object, stored rows and unsaved insertions, oldest row first.
    // Returns an empty list and sets *errorText when the store cannot be read.
    QList<PersistentModel *> fetchAll(QString *errorText = nullptr);
    template <typename T>
    QList<T *> fetch(QString *errorText = nullptr)
    {
        static_assert(std::is_base_of_v<PersistentModel, T>);
        QList<T *> result;
        for (PersistentModel *object : fetchAll(errorText)) {
            if (auto *typed = qobject_cast<T *>(object))
                result.append(typed);
        }
        return result;
    }

    bool hasChanges() const;
    QList<PersistentModel *> insertedModels() const;
    QList<PersistentModel *> changedModels() const;
    QList<PersistentModel *> deletedModels() const;

    // Writes the pending changes in one transaction. On failure keeps every pending change
    // and returns the reason. The row keys of new objects are settled inside
    // that transaction, so a second writer of the same file never makes them collide; an
    // unsaved object's persistentModelID() may therefore change at its first save.
    // When the store's path no longer names the file that was opened, the save fails with
    // that reason and the next one reopens the store at its path (a new file when it is
    // gone) and writes every live object there.
    StoreResult save();

    // Runs inside a save's transaction once the new rows' keys are chosen, before any row
    // is written: lets a test act as a second writer at that moment.
    void setKeysChosenHook(std::function<void()> hook) { m_keysChosenHook = std::move(hook); }

Q_SIGNALS:
    // Emitted at once when the working set changes, before any save, so list models can
    // update a row instead of rebuilding.
    void objectInserted(PersistentModel *object);
    void objectRemoved(PersistentModel *object);
    void objectChanged(PersistentModel *object);
    void didSave();
    // A save that wrote nothing; the pending changes stay.
    void saveFailed(const QString &errorText);

private:
    friend class ModelContainer;
    friend class PersistentModel;
    ModelContext(const Schema &schema, QString connectionName, QString storeIdentifier, qint64 lastPrimaryKey);
    void objectDidChange(PersistentModel *object);
    bool allocateKeys(QString *errorText);
    bool writePending(QString *errorText);
    QList<PersistentModel *> sortedByKey(const QSet<PersistentModel *> &objects) const;
    StoreResult reopenIfNeeded();

    ModelContainer *m_container = nullptr;
    bool m_mustReopen = false;
    std::function<void()> m_keysChosenHook;
    const Schema &m_schema;
    QString m_connectionName;
    QString m_storeIdentifier;
    qint64 m_lastPrimaryKey;
    QHash<qint64, PersistentModel *> m_objects; // identity map: every object this context owns
    QSet<qint64> m_storedKeys;                  // rows known to be in the file
    QSet<PersistentModel *> m_inserted;
    QSet<PersistentModel *> m_changed;
    QSet<PersistentModel *> m_deleted;
};
