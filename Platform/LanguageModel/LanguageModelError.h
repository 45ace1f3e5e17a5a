#pragma once

#include <QException>
#include <QString>

// The one error type of the language-model runtime: a code for the catchers' decisions and
// localizedDescription(), a whole sentence meant for the user. Carried through QFuture, so it
// is a QException.
class LanguageModelError : public QException
{
public:
    enum class Code {
        modelInvalid,    // config, tokenizer or weights the runtime cannot use
        modelUnreadable, // a model file that cannot be read
        network,         // the hub cannot be reached, or a transfer failed or broke off
        hubRefused,      // a name, an address or an answer of the hub refused
        cancelled,       // the download was cancelled
        cacheUnwritable, // the model cache cannot be written, or lacks the space
        promptInvalid,   // a prompt the model cannot take
        shuttingDown,    // the runtime is shutting down
        runtimeFailed,   // the tensor library or a kernel failed
    };

    LanguageModelError(Code code, QString description)
        : m_code(code)
        , m_description(std::move(description))
    {
    }
    Code code() const { return m_code; }
    QString localizedDescription() const { return m_description; }
    void raise() const override { throw *this; }
    LanguageModelError *clone() const override { return new LanguageModelError(*this); }
    const char *what() const noexcept override { return "LanguageModelError"; }

private:
    Code m_code;
    QString m_description;
};
