/*
 * Builds the exceptions and turns per-item failures into the lines shown to users.
 */
#include "core/base/errors.h"

namespace bw {

Error::Error(const QString &text, ErrorKind kind)
    : std::runtime_error(text.toStdString()), m_text(text), m_kind(kind)
{
}

QString PhotoFailure::text() const
{
    switch (scope) {
    case Scope::Photo: return QStringLiteral("%1 :: %2").arg(path, reason);
    case Scope::Log: return QStringLiteral("log :: %1").arg(reason);
    // Run leaves the switch and returns the bare reason, as it has no path or prefix to show.
    case Scope::Run: break;
    }
    return reason;
}

QStringList failure_texts(const PhotoFailures &failures)
{
    QStringList out;
    out.reserve(failures.size());
    for (const PhotoFailure &f : failures)
        out << f.text();
    return out;
}

}  // namespace bw
