#include "ModelContext.h"

#include "ModelContainer.h"
#include "SqlValues.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace {
const QString kPrimaryKey = QStringLiteral("Z_PK");
}

ModelContext::ModelContext(const Schema &schema, QString connectionName, QString storeIdentifier, qint64 lastPrimaryKey)
    : m_schema(schema)
    , m_connectionName(std::move(connectionName))
    , m_storeIdentifier(std::move(storeIdentifier))
    , m_lastPrimaryKey(lastPrimaryKey)
{
}

ModelContext::~ModelContext() = default;

void ModelContext::insert(PersistentModel *object)
{
    Q_ASSERT(object);
    Q_ASSERT(!object->m_context || object->m_context == this);
    if (object->m_context == this) {
        if (!object->m_deleted)
            return;
        // Brought back after a removal: a row still on disk is rewritten, otherwise re-created.
        object->m_deleted = false;
        m_deleted.remove(object);
        if (m_storedKeys.contains(object->m_identifier.primaryKey))
            m_changed.insert(object);
        else
            m_inserted.insert(object);
        Q_EMIT objectInserted(object);
        return;
    }
    object->setParent(this);
    object->m_context = this;
    object->m_identifier = {m_storeIdentifier, ++m_lastPrimaryKey};
    m_objects.insert(object->m_identifier.primaryKey, object);
    m_inserted.insert(object);
    Q_EMIT objectInserted(object);
}

void ModelContext::remove(PersistentModel *object)
{
    Q_ASSERT(object && object->m_context == this);
    if (!object || object->m_context != this || object->m_deleted)
        return;
    object->m_deleted = true;
    m_changed.remove(object);
    // An insertion never saved just disappears; a stored row must be deleted.
    if (!m_inserted.remove(object))
        m_deleted.insert(object);
    Q_EMIT objectRemoved(object);
}

void ModelContext::objectDidChange(PersistentModel *object)
{
    if (object->m_deleted)
        return;
    if (!m_inserted.contains(object))
        m_changed.insert(object);
    Q_EMIT objectChanged(object);
}

QList<PersistentModel *> ModelContext::fetchAll(QString *errorText)
{
    QStringList columns{SqlValues::quoted(kPrimaryKey)};
    for (const Schema::Attribute &attribute : m_schema.attributes)
        columns.append(SqlValues::quoted(attribute.name));
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT %1 FROM %2")
                        .arg(columns.join(QStringLiteral(", ")), SqlValues::quoted(m_schema.entityName)))) {
        if (errorText)
            *errorText = SqlValues::describe(query.lastError());
        return {};
    }
    QList<PersistentModel *> displaced;
    while (query.next()) {
        const qint64 key = query.value(0).toLongLong();
        m_storedKeys.insert(key);
        m_lastPrimaryKey = std::max(m_lastPrimaryKey, key);
        if (PersistentModel *live = m_objects.value(key)) {
            if (!m_inserted.contains(live))
                continue; // the live object wins: it may hold unsaved changes
            // Another writer stored a row under an unsaved object's provisional key.
            m_objects.remove(key);
            displaced.append(live);
        }
        PersistentModel *object = m_schema.makeObject();
        QVariantList values;
        for (int i = 0; i < m_schema.attributes.size(); ++i)
            values.append(SqlValues::fromColumn(m_schema.attributes[i].type, query.value(i + 1)));
        object->restoreStoredValues(values);
        object->setParent(this);
        object->m_context = this;
        object->m_identifier = {m_storeIdentifier, key};
        m_objects.insert(key, object);
    }
    for (PersistentModel *object : std::as_const(displaced)) {
        object->m_identifier.primaryKey = ++m_lastPrimaryKey;
        m_objects.insert(object->m_identifier.primaryKey, object);
    }
    QList<PersistentModel *> live;
    for (PersistentModel *object : std::as_const(m_objects)) {
        if (!object->m_deleted)
            live.append(object);
    }
    std::sort(live.begin(), live.end(), [](PersistentModel *a, PersistentModel *b) {
        return a->m_identifier.primaryKey < b->m_identifier.primaryKey;
    });
    return live;
}

bool ModelContext::hasChanges() const
{
    return !m_inserted.isEmpty() || !m_changed.isEmpty() || !m_deleted.isEmpty();
}

QList<PersistentModel *> ModelContext::sortedByKey(const QSet<PersistentModel *> &objects) const
{
    QList<PersistentModel *> list(objects.begin(), objects.end());
    std::sort(list.begin(), list.end(), [](PersistentModel *a, PersistentModel *b) {
        return a->m_identifier.primaryKey < b->m_identifier.primaryKey;
    });
    return list;
}

QList<PersistentModel *> ModelContext::insertedModels() const
{
    return sortedByKey(m_inserted);
}
QList<PersistentModel *> ModelContext::changedModels() const
{
    return sortedByKey(m_changed);
}
QList<PersistentModel *> ModelContext::deletedModels() const
{
    return sortedByKey(m_deleted);
}

StoreResult ModelContext::save()
{
    if (!hasChanges())
        return StoreResult::success();
    if (const StoreResult reopened = reopenIfNeeded(); !reopened) {
        Q_EMIT saveFailed(reopened.error);
        return reopened;
    }
    QString error;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery control(db);
    auto keysChosen = [this] {
        if (m_keysChosenHook)
            m_keysChosenHook();
        return true;
    };
    // IMMEDIATE takes the write lock at once, so the keys chosen below stay free until commit.
    if (!control.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        error = SqlValues::describe(control.lastError());
    } else if (!allocateKeys(&error) || !keysChosen() || !writePending(&error)
               || !control.exec(QStringLiteral("COMMIT"))) {
        if (error.isEmpty())
            error = SqlValues::describe(control.lastError());
        control.exec(QStringLiteral("ROLLBACK"));
    } else {
        for (PersistentModel *object : std::as_const(m_inserted))
            m_storedKeys.insert(object->m_identifier.primaryKey);
        for (PersistentModel *object : std::as_const(m_deleted))
            m_storedKeys.remove(object->m_identifier.primaryKey);
        m_inserted.clear();
        m_changed.clear();
        m_deleted.clear();
        Q_EMIT didSave();
        return StoreResult::success();
    }
    if (error.isEmpty())
        error = QStringLiteral("The store could not be written.");
    Q_EMIT saveFailed(error);
    return StoreResult::failure(StoreError::writeFailed, error);
}

// A store that was removed or replaced fails one save with the reason, so the failure is
// shown and the backups engage; the next save opens the file now at the path and takes
// every live object there: rows the file holds are rewritten, the others inserted.
StoreResult ModelContext::reopenIfNeeded()
{
    if (!m_container)
        return StoreResult::success();
    if (!m_mustReopen) {
        const QString problem = m_container->fileProblem();
        if (problem.isEmpty())
            return StoreResult::success();
        m_mustReopen = true;
        return StoreResult::failure(StoreError::fileReplaced, problem);
    }
    ModelContainer::Reopened reopened;
    QString problem;
    if (!m_container->reopen(&problem, &reopened))
        return StoreResult::failure(StoreError::openFailed, problem);
    m_mustReopen = false;
    m_storedKeys = reopened.sameStore ? reopened.storedKeys : QSet<qint64>();
    m_lastPrimaryKey = std::max(m_lastPrimaryKey, reopened.lastPrimaryKey);
    QSet<PersistentModel *> deleted;
    for (PersistentModel *object : std::as_const(m_deleted)) {
        if (m_storedKeys.contains(object->m_identifier.primaryKey))
            deleted.insert(object);
    }
    m_deleted = deleted;
    m_inserted.clear();
    m_changed.clear();
    for (PersistentModel *object : std::as_const(m_objects)) {
        if (object->m_deleted)
            continue;
        if (m_storedKeys.contains(object->m_identifier.primaryKey))
            m_changed.insert(object);
        else
            m_inserted.insert(object);
    }
    return StoreResult::success();
}

bool ModelContext::allocateKeys(QString *errorText)
{
    if (m_inserted.isEmpty())
        return true;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.exec(QStringLiteral("SELECT MAX(%1) FROM %2")
                        .arg(SqlValues::quoted(kPrimaryKey), SqlValues::quoted(m_schema.entityName)))) {
        *errorText = SqlValues::describe(query.lastError());
        return false;
    }
    const qint64 lastInFile = query.next() ? query.value(0).toLongLong() : 0;
    query.finish();
    // Keys handed out at insert are provisional: another writer of the file may have used
    // them since. New rows then move above the file's last key, in their insertion order.
    const QList<PersistentModel *> inserted = insertedModels();
    if (inserted.first()->m_identifier.primaryKey > lastInFile)
        return true;
    m_lastPrimaryKey = std::max(m_lastPrimaryKey, lastInFile);
    for (PersistentModel *object : inserted) {
        m_objects.remove(object->m_identifier.primaryKey);
        object->m_identifier.primaryKey = ++m_lastPrimaryKey;
        m_objects.insert(object->m_identifier.primaryKey, object);
    }
    return true;
}

bool ModelContext::writePending(QString *errorText)
{
    const QString table = SqlValues::quoted(m_schema.entityName);
    QStringList names;
    QStringList assignments;
    for (const Schema::Attribute &attribute : m_schema.attributes) {
        names.append(SqlValues::quoted(attribute.name));
        assignments.append(SqlValues::quoted(attribute.name) + QStringLiteral(" = ?"));
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery query(db);
    auto bindValues = [&](PersistentModel *object) {
        const QVariantList values = object->storedValues();
        Q_ASSERT(values.size() == m_schema.attributes.size());
        for (int i = 0; i < m_schema.attributes.size(); ++i)
            query.addBindValue(SqlValues::toColumn(m_schema.attributes[i].type, values.value(i)));
    };
    auto fail = [&] {
        *errorText = SqlValues::describe(query.lastError());
        return false;
    };

    if (!m_deleted.isEmpty()) {
        if (!query.prepare(QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(table, SqlValues::quoted(kPrimaryKey))))
            return fail();
        for (PersistentModel *object : deletedModels()) {
            if (!m_storedKeys.contains(object->m_identifier.primaryKey))
                continue;
            query.addBindValue(object->m_identifier.primaryKey);
            if (!query.exec())
                return fail();
        }
    }
    if (!m_inserted.isEmpty()) {
        const QString placeholders = QStringLiteral(", ?").repeated(names.size() + 1).mid(2);
        if (!query.prepare(
                QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (%4)")
                    .arg(table, SqlValues::quoted(kPrimaryKey), names.join(QStringLiteral(", ")), placeholders)))
            return fail();
        for (PersistentModel *object : insertedModels()) {
            query.addBindValue(object->m_identifier.primaryKey);
            bindValues(object);
            if (!query.exec())
                return fail();
        }
    }
    if (!m_changed.isEmpty()) {
        if (!query.prepare(QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?")
                               .arg(table, assignments.join(QStringLiteral(", ")), SqlValues::quoted(kPrimaryKey))))
            return fail();
        for (PersistentModel *object : changedModels()) {
            bindValues(object);
            query.addBindValue(object->m_identifier.primaryKey);
            if (!query.exec())
                return fail();
        }
    }
    return true;
}
