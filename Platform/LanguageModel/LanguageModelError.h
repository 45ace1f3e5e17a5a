#pragma once

#include <QException>
#include <QString>

// The one error type of the language-model runtime; localizedDescription() is a whole
// sentence meant for the user. Carried through QFuture, so it is a QException.
class LanguageModelError : public QException
{
public:
    explicit LanguageModelError(QString description) : m_description(std::move(description)) {}
    QString localizedDescription() const { return m_description; }
    void raise() const override { throw *this; }
    LanguageModelError *clone() const override { return new LanguageModelError(*this); }
    const char *what() const noexcept override { return "LanguageModelError"; }

private:
    QString m_description;
};
