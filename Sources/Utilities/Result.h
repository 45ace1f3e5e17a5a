#pragma once

#include <QString>

#include <optional>
#include <utility>

// The outcome of an engine or store operation: a value, or a failure's code and its text.
// Each subsystem has its own code enum whose first value, `none`, means success. Decisions
// read the code; the text is the failure's localized description, written where the
// failure happens and shown or logged as it is, so rewording it never changes behaviour.
template <typename T, typename Code>
struct Result
{
    std::optional<T> value;
    Code code = Code::none;
    QString error; // empty on success

    bool ok() const { return value.has_value(); }
    explicit operator bool() const { return ok(); }
    static Result success(T v) { return Result{std::move(v), Code::none, {}}; }
    static Result failure(Code code, QString description)
    {
        Q_ASSERT(code != Code::none);
        return Result{std::nullopt, code, std::move(description)};
    }
};

// An operation that gives nothing back but whether it worked.
template <typename Code>
struct Result<void, Code>
{
    Code code = Code::none;
    QString error; // empty on success

    bool ok() const { return code == Code::none; }
    explicit operator bool() const { return ok(); }
    static Result success() { return {}; }
    static Result failure(Code code, QString description)
    {
        Q_ASSERT(code != Code::none);
        return Result{code, std::move(description)};
    }
};
