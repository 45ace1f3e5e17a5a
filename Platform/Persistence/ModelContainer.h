#pragma once

#include "Schema.h"

#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class ModelContext;

// The persistent store: one SQLite file (WAL mode, mode 0600) holding the one model of a
// Schema and the schema's version. open() refuses a file that is not SQLite, fails its
// integrity check, lacks our schema or carries another version, with a text saying why.
// Lives for the whole run on the GUI thread; owns its main context.
//
// Every save first checks that the path still names the file that was opened (device and
// inode): a store removed or replaced under a running application would otherwise take
// every write into an unlinked file and lose it. Such a save fails with the reason, and
// the next one reopens the store at its path, creating it anew when it is gone.
// A statement waits at most 50 ms for a lock another program holds, so a save never holds
// the GUI thread long; the caller retries.
class ModelContainer
{
public:
    // "CorvelMeeting.store" in the application-support folder.
    static QString defaultStorePath();

    // Creates the file's folder when missing, then opens or creates the store. On failure
    // returns null and sets *errorText (when given) to the reason.
    static std::unique_ptr<ModelContainer> open(Schema schema, const QString &filePath, QString *errorText);

    ~ModelContainer();
    ModelContainer(const ModelContainer &) = delete;
    ModelContainer &operator=(const ModelContainer &) = delete;

    ModelContext *mainContext() const { return m_context.get(); }
    const Schema &schema() const { return m_schema; }
    QString filePath() const { return m_path; }
    // Random identifier written into the file when it was created.
    QString storeIdentifier() const { return m_storeIdentifier; }

private:
    friend class ModelContext;
    // What a reopened file holds, for the context to rebase its working set on.
    struct Reopened
    {
        bool sameStore = false;  // the file carries this store's identifier
        QSet<qint64> storedKeys; // the rows it holds
        qint64 lastPrimaryKey = 0;
    };

    ModelContainer(Schema schema, QString path, QString connectionName);
    bool prepare(QString *errorText);
    // Opens the connection, checks or creates the schema; a new file takes
    // m_storeIdentifier when set. *identifier is the one the file carries.
    bool openConnection(QString *errorText, QString *identifier, qint64 *lastPrimaryKey);
    void closeConnection();
    // Empty while the path still names the opened file, otherwise why it does not.
    QString fileProblem();
    bool reopen(QString *errorText, Reopened *reopened);

    Schema m_schema;
    QString m_path;
    QString m_connectionName;
    QString m_storeIdentifier;
    struct FileId
    {
        quint64 device = 0;
        quint64 inode = 0;
        friend bool operator==(const FileId &, const FileId &) = default;
    };
    static std::optional<FileId> fileIdOf(const QString &path);
    FileId m_file;        // the store file as opened
    FileId m_walFiles[2]; // its -wal and -shm files
    std::unique_ptr<ModelContext> m_context;
};
