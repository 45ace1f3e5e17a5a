/*
 * Turns a locale identifier into the paths of a usable speech model. find() checks the identifier,
 * then passes each candidate folder to modelFilesIn(), which accepts a folder only when all three
 * parts are there. Nothing is cached, so each call looks at the disk again.
 */
#include "SpeechModelLocator.h"

#include "AppPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

QString systemModelRoot()
{
    const QString configured = qEnvironmentVariable("CORVEL_SPEECH_MODEL_DIR");
    return configured.isEmpty() ? QStringLiteral("/usr/share/pocketsphinx/model") : configured;
}

QString firstFile(const QDir &dir, const QStringList &patterns, const QString &avoid = {})
{
    // Names are sorted across all patterns together, so the order of the patterns gives no
    // preference: "a.dmp" comes before "b.lm.bin". A name containing avoid is used only when no
    // other file matches.
    const QStringList names = dir.entryList(patterns, QDir::Files | QDir::Readable, QDir::Name);
    QString fallback;
    for (const QString &name : names) {
        if (!avoid.isEmpty() && name.contains(avoid))
            fallback = fallback.isEmpty() ? name : fallback;
        else
            return dir.filePath(name);
    }
    return fallback.isEmpty() ? QString() : dir.filePath(fallback);
}

} // namespace

namespace SpeechModelLocator {

QStringList candidateDirectories(const QString &localeIdentifier)
{
    QStringList dirs{AppPaths::applicationSupportDirectory() + QStringLiteral("/SpeechModels/") + localeIdentifier,
                     systemModelRoot() + QLatin1Char('/') + localeIdentifier};
    // "en-US" also tries "en-us" under the system root; the user's folder is tried only as
    // spelled.
    if (localeIdentifier.toLower() != localeIdentifier)
        dirs << systemModelRoot() + QLatin1Char('/') + localeIdentifier.toLower();
    return dirs;
}

std::optional<SpeechModelFiles> modelFilesIn(const QString &directory)
{
    const QDir dir(directory);
    if (!dir.exists())
        return std::nullopt;
    SpeechModelFiles files;
    // An "mdef" directly in the folder wins over subfolders; otherwise the first subfolder by name
    // that has one is taken.
    if (QFileInfo::exists(dir.filePath(QStringLiteral("mdef")))) {
        files.acousticModelDirectory = dir.absolutePath();
    } else {
        const QStringList subdirs = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &sub : subdirs) {
            if (QFileInfo::exists(dir.filePath(sub + QStringLiteral("/mdef")))) {
                files.acousticModelDirectory = dir.filePath(sub);
                break;
            }
        }
    }
    // Debian's folder also holds a phonetic language model; the word model is the one wanted.
    files.languageModelFile = firstFile(
        dir, {QStringLiteral("*.lm.bin"), QStringLiteral("*.lm"), QStringLiteral("*.dmp")}, QStringLiteral("phone"));
    files.dictionaryFile = firstFile(dir, {QStringLiteral("*.dict"), QStringLiteral("*.dic")});
    if (files.acousticModelDirectory.isEmpty() || files.languageModelFile.isEmpty() || files.dictionaryFile.isEmpty())
        return std::nullopt;
    return files;
}

std::optional<SpeechModelFiles> find(const QString &localeIdentifier)
{
    // The identifier becomes part of a path: only letters, digits and inner hyphens.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z]{2,3}(-[A-Za-z0-9]{1,8})*$"));
    // "de-DE" passes, while "../x" is refused before any path is built from it.
    if (!valid.match(localeIdentifier).hasMatch())
        return std::nullopt;
    // An incomplete folder counts as absent, so a user folder without a dictionary falls through
    // to the system model.
    for (const QString &dir : candidateDirectories(localeIdentifier)) {
        if (auto files = modelFilesIn(dir))
            return files;
    }
    return std::nullopt;
}

} // namespace SpeechModelLocator
