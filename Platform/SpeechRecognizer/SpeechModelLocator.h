#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The files of one pocketsphinx model.
struct SpeechModelFiles
{
    QString acousticModelDirectory; // the folder holding "mdef"
    QString languageModelFile;      // *.lm.bin, *.lm or *.dmp
    QString dictionaryFile;         // *.dict or *.dic
};

// Finds the model for a locale. A model folder holds an acoustic-model folder (with "mdef"),
// a language model and a pronunciation dictionary. Folders searched, first hit wins:
//   <application support>/SpeechModels/<locale>        (user-installed, "de-DE")
//   <system model folder>/<locale>, then lower case    ("/usr/share/pocketsphinx/model/en-us")
// The system model folder is $CORVEL_SPEECH_MODEL_DIR when set, else Debian's.
namespace SpeechModelLocator {

QStringList candidateDirectories(const QString &localeIdentifier);
std::optional<SpeechModelFiles> modelFilesIn(const QString &directory);
std::optional<SpeechModelFiles> find(const QString &localeIdentifier);

} // namespace SpeechModelLocator
