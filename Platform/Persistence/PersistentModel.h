#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

class ModelContext;

// Which stored row an object stands for: the store file's own identifier plus the row's
// primary key. Assigned when the object is inserted into a context, so it holds for unsaved
// objects too; a new object's key is provisional until its first save, which may move it
// past rows another writer stored meanwhile. Default-constructed means "never inserted".
struct PersistentIdentifier
{
    QString storeIdentifier;
    qint64 primaryKey = 0;

    bool isValid() const { return primaryKey > 0; }
    friend bool operator==(const PersistentIdentifier &, const PersistentIdentifier &) = default;
};

size_t qHash(const PersistentIdentifier &id, size_t seed = 0);

// Base of a stored model object. The subclass keeps its values in plain members, reports
// them in schema order through storedValues(), takes them back in restoreStoredValues(), and
// calls markChanged() from every setter that changes a value so the owning context knows
// it has something to save.
//
// Ownership: an object made with `new` and never inserted belongs to whoever made it; once
// inserted into (or fetched from) a ModelContext it is a child of that context and lives
// as long as the context, also after it is removed, so pointers others still hold stay valid.
class PersistentModel : public QObject
{
    Q_OBJECT

public:
    explicit PersistentModel(QObject *parent = nullptr);

    PersistentIdentifier persistentModelID() const { return m_identifier; }
    // The context it was inserted into or fetched from; null before insertion.
    ModelContext *modelContext() const { return m_context; }
    // True once the object has been removed from its context (saved or not).
    bool isDeleted() const { return m_deleted; }

    // Values in the order of the schema's attributes; an absent optional is a null QVariant.
    virtual QVariantList storedValues() const = 0;

protected:
    // Called by the store when loading a row; must not call markChanged().
    virtual void restoreStoredValues(const QVariantList &values) = 0;
    void markChanged();

private:
    friend class ModelContext;
    ModelContext *m_context = nullptr;
    PersistentIdentifier m_identifier;
    bool m_deleted = false;
};
