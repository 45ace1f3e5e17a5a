#include "ModelContainer.h"

#include "AppPaths.h"
#include "ModelContext.h"
#include "SqlValues.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kMetadataTable = QStringLiteral("Z_METADATA");
const QString kPrimaryKey = QStringLiteral("Z_PK");
const QString kVersionKey = QStringLiteral("schemaVersion");
const QString kIdentifierKey = QStringLiteral("storeIdentifier");
const char *const kWalSuffixes[2] = {"-wal", "-shm"};
constexpr int kBusyTimeoutMs = 50;

// Tightens a file made by an earlier build with the default mode; a missing file is fine.
void makeOwnerOnly(const QString &path)
{
    struct stat info = {};
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &info) == 0 && (info.st_mode & 077) != 0)
        ::chmod(native.constData(), info.st_mode & 0600);
}

QString sqlType(Schema::AttributeType type)
{
    return type == Schema::AttributeType::Double ? QStringLiteral("REAL") : QStringLiteral("TEXT");
}

bool run(QSqlQuery &query, const QString &statement, QString *errorText)
{
    if (query.exec(statement))
        return true;
    if (errorText)
        *errorText = SqlValues::describe(query.lastError());
    return false;
}
} // namespace

std::optional<ModelContainer::FileId> ModelContainer::fileIdOf(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return FileId{quint64(info.st_dev), quint64(info.st_ino)};
}

QString ModelContainer::defaultStorePath()
{
    return AppPaths::applicationSupportDirectory() + QStringLiteral("/CorvelMeeting.store");
}

std::unique_ptr<ModelContainer> ModelContainer::open(Schema schema, const QString &filePath, QString *errorText)
{
    QString error;
    // A failure to make the folder shows up below as a file that cannot be opened.
    AppPaths::makePrivateFolder(QFileInfo(filePath).absolutePath());
    const QString connection = QStringLiteral("CorvelStore-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::unique_ptr<ModelContainer> container(new ModelContainer(std::move(schema), filePath, connection));
    if (!container->prepare(&error)) {
        if (errorText)
            *errorText = error;
        return nullptr;
    }
    return container;
}

ModelContainer::ModelContainer(Schema schema, QString path, QString connectionName)
    : m_schema(std::move(schema))
    , m_path(std::move(path))
    , m_connectionName(std::move(connectionName))
{
}

ModelContainer::~ModelContainer()
{
    m_context.reset();
    closeConnection();
}

bool ModelContainer::prepare(QString *errorText)
{
    qint64 lastKey = 0;
    if (!openConnection(errorText, &m_storeIdentifier, &lastKey))
        return false;
    m_context.reset(new ModelContext(m_schema, m_connectionName, m_storeIdentifier, lastKey));
    m_context->m_container = this;
    return true;
}

bool ModelContainer::openConnection(QString *errorText, QString *identifier, qint64 *lastPrimaryKey)
{
    bool valid = SqlValues::isPlainIdentifier(m_schema.entityName) && m_schema.makeObject;
    for (const Schema::Attribute &attribute : m_schema.attributes)
        valid = valid && SqlValues::isPlainIdentifier(attribute.name);
    if (!valid) {
        *errorText = QStringLiteral("The schema has an invalid name.");
        return false;
    }

    const QFileInfo info(m_path);
    const bool isNew = !info.exists() || info.size() == 0;
    {
        // Meeting content is private to the user: a new file is 0600 from its first byte (the
        // umask can only take more away), and SQLite gives its -wal and -shm files the same
        // mode. An existing file is only opened here, so a refused one keeps its mode.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *errorText = QStringLiteral("Cannot open the store file %1: %2")
                             .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        struct stat opened = {};
        ::fstat(fd, &opened);
        m_file = {quint64(opened.st_dev), quint64(opened.st_ino)};
        ::close(fd);
    }

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    db.setDatabaseName(m_path);
    // Every statement runs on the GUI thread: a lock held by another program (a backup
    // tool, sqlite3) fails a save soon, and the save hooks' retry does the waiting.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!db.open()) {
        *errorText = SqlValues::describe(db.lastError());
        return false;
    }
    QSqlQuery query(db);
    // Read-only checks first, so a refused file is left exactly as it was. A file that is
    // not SQLite fails here with "file is not a database".
    if (!run(query, QStringLiteral("PRAGMA quick_check"), errorText))
        return false;
    if (!query.next() || query.value(0).toString() != QStringLiteral("ok")) {
        *errorText = QStringLiteral("The store file is damaged: ") + query.value(0).toString();
        return false;
    }

    const QString table = SqlValues::quoted(m_schema.entityName);
    if (isNew) {
        QString columns = SqlValues::quoted(kPrimaryKey) + QStringLiteral(" INTEGER PRIMARY KEY");
        for (const Schema::Attribute &attribute : m_schema.attributes)
            columns += QStringLiteral(", ") + SqlValues::quoted(attribute.name) + QLatin1Char(' ')
                       + sqlType(attribute.type);
        *identifier = m_storeIdentifier.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                                  : m_storeIdentifier;
        const bool created = db.transaction()
                             && run(query,
                                    QStringLiteral("CREATE TABLE %1 (key TEXT PRIMARY KEY, value TEXT)")
                                        .arg(SqlValues::quoted(kMetadataTable)),
                                    errorText)
                             && run(query, QStringLiteral("CREATE TABLE %1 (%2)").arg(table, columns), errorText)
                             && query.prepare(QStringLiteral("INSERT INTO %1 (key, value) VALUES (?, ?), (?, ?)")
                                                  .arg(SqlValues::quoted(kMetadataTable)));
        if (created) {
            query.addBindValue(kVersionKey);
            query.addBindValue(m_schema.version);
            query.addBindValue(kIdentifierKey);
            query.addBindValue(*identifier);
        }
        if (!created || !query.exec() || !db.commit()) {
            if (errorText->isEmpty())
                *errorText = SqlValues::describe(query.lastError());
            db.rollback();
            return false;
        }
    } else {
        if (!query.exec(QStringLiteral("SELECT key, value FROM %1").arg(SqlValues::quoted(kMetadataTable)))) {
            *errorText = QStringLiteral("The store has no schema version.");
            return false;
        }
        QString version;
        identifier->clear();
        while (query.next()) {
            if (query.value(0).toString() == kVersionKey)
                version = query.value(1).toString();
            else if (query.value(0).toString() == kIdentifierKey)
                *identifier = query.value(1).toString();
        }
        if (version != m_schema.version) {
            *errorText = version.isEmpty() ? QStringLiteral("The store has no schema version.")
                                           : QStringLiteral("The store has schema version %1; this build reads %2.")
                                                 .arg(version, m_schema.version);
            return false;
        }
        QStringList expected{kPrimaryKey};
        for (const Schema::Attribute &attribute : m_schema.attributes)
            expected.append(attribute.name);
        QStringList found;
        if (!run(query, QStringLiteral("PRAGMA table_info(%1)").arg(table), errorText))
            return false;
        while (query.next())
            found.append(query.value(1).toString());
        if (found != expected || identifier->isEmpty()) {
            *errorText = QStringLiteral("The store does not hold the %1 schema.").arg(m_schema.entityName);
            return false;
        }
    }

    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        makeOwnerOnly(m_path + suffix);
    if (!run(query, QStringLiteral("PRAGMA journal_mode=WAL"), errorText))
        return false;
    if (!query.next() || query.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0) {
        *errorText = QStringLiteral("The store cannot use write-ahead logging.");
        return false;
    }

    *lastPrimaryKey = 0;
    if (!run(query, QStringLiteral("SELECT MAX(%1) FROM %2").arg(SqlValues::quoted(kPrimaryKey), table), errorText))
        return false;
    if (query.next())
        *lastPrimaryKey = query.value(0).toLongLong();
    query.finish();
    return true;
}

void ModelContainer::closeConnection()
{
    if (QSqlDatabase::contains(m_connectionName)) {
        QSqlDatabase::database(m_connectionName, false).close();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

// The opened file's own link count would need a descriptor of ours, and closing any
// descriptor of the file drops every POSIX lock SQLite holds on it; the path's device and
// inode tell both a removal and a replacement apart.
QString ModelContainer::fileProblem()
{
    struct stat info = {};
    if (::stat(QFile::encodeName(m_path).constData(), &info) != 0)
        return QStringLiteral("The store file %1 was removed while in use (%2).")
            .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
    if (FileId{quint64(info.st_dev), quint64(info.st_ino)} != m_file || info.st_nlink == 0)
        return QStringLiteral("The store file %1 was replaced by another file while in use.").arg(m_path);
    // The logs as they are while the file is ours, to tell them apart once it is not.
    for (int i = 0; i < 2; ++i)
        m_walFiles[i] = fileIdOf(m_path + kWalSuffixes[i]).value_or(FileId{});
    return {};
}

bool ModelContainer::reopen(QString *errorText, Reopened *reopened)
{
    closeConnection();
    // Log files of the file that was taken away, still at the path, would be read as the
    // log of whatever file is there now.
    for (int i = 0; i < 2; ++i) {
        const QString log = m_path + kWalSuffixes[i];
        if (m_walFiles[i] != FileId{} && fileIdOf(log) == m_walFiles[i])
            ::unlink(QFile::encodeName(log).constData());
    }
    AppPaths::makePrivateFolder(QFileInfo(m_path).absolutePath());
    QString identifier;
    qint64 lastKey = 0;
    if (!openConnection(errorText, &identifier, &lastKey)) {
        closeConnection();
        return false;
    }
    reopened->sameStore = identifier == m_storeIdentifier;
    reopened->lastPrimaryKey = lastKey;
    reopened->storedKeys.clear();
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    if (!run(query,
             QStringLiteral("SELECT %1 FROM %2")
                 .arg(SqlValues::quoted(kPrimaryKey), SqlValues::quoted(m_schema.entityName)),
             errorText))
        return false;
    while (query.next())
        reopened->storedKeys.insert(query.value(0).toLongLong());
    return true;
}
