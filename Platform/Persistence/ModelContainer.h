#pragma once

#include "Schema.h"

#include <QString>

#include <memory>

class ModelContext;

// The persistent store: one SQLite file (WAL mode, mode 0600) holding the one model of a
// Schema and the schema's version. open() refuses a file that is not SQLite, fails its
// integrity check, lacks our schema or carries another version, with a text saying why.
// Lives for the whole run on the GUI thread; owns its main context.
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
    ModelContainer(Schema schema, QString path, QString connectionName);
    bool prepare(QString *errorText);

    Schema m_schema;
    QString m_path;
    QString m_connectionName;
    QString m_storeIdentifier;
    std::unique_ptr<ModelContext> m_context;
};
