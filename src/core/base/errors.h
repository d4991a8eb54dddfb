#pragma once

// The program's failures: one base error whose text is written for the user,
// and per-item failures kept as values so that a run can go on past them.

#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace bw {

// What a caller may need to tell apart; anything else is just a failure whose
// text says why.
enum class ErrorKind {
    Failure,
    MissingModel,    // no model file: the text lists the paths looked at
    MissingRuntime,  // the inference runtime could not be loaded
};

// A failure that ends an operation. text() is meant for the user; what()
// holds the same text in UTF-8 for code that only knows std::exception.
class Error : public std::runtime_error {
public:
    explicit Error(const QString &text, ErrorKind kind = ErrorKind::Failure);
    QString text() const { return m_text; }
    ErrorKind kind() const { return m_kind; }

private:
    QString m_text;
    ErrorKind m_kind;
};

// A model that is missing, cannot be run or is refused by the runtime.
class DetectorError : public Error {
public:
    using Error::Error;
};

// A cache database failure (statement failed, disk full, locked beyond the busy
// timeout, or any call after close()).
class CacheError : public Error {
public:
    using Error::Error;
};

// An export that cannot be made (missing package details, unwritable file).
class ExportError : public Error {
public:
    using Error::Error;
};

// A failure of one file action; text() is the system's own description.
class PlacementError : public Error {
public:
    using Error::Error;
};

// A failure that ends a whole archive, undo or log operation; text() is meant
// for the user.
class SorterError : public Error {
public:
    using Error::Error;
};

// One item that failed while the rest of its run went on.
struct PhotoFailure {
    enum class Scope {
        Photo,  // `path` names the photo (in undo, the archived file)
        Log,    // the run's own log or journal could not be written
        Run,    // the run as a whole; `reason` says all there is
    };

    QString path;
    QString reason;
    Scope scope = Scope::Photo;

    static PhotoFailure of_log(const QString &reason) { return {QString(), reason, Scope::Log}; }
    static PhotoFailure of_run(const QString &reason) { return {QString(), reason, Scope::Run}; }

    // As logs and listings show it: "{path} :: {reason}", "log :: {reason}",
    // or the reason alone.
    QString text() const;
    bool operator==(const PhotoFailure &o) const
    {
        return path == o.path && reason == o.reason && scope == o.scope;
    }
};

using PhotoFailures = QList<PhotoFailure>;

// text() of each failure, in order.
QStringList failure_texts(const PhotoFailures &failures);

}  // namespace bw
