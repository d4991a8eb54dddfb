#include "platform/platform.h"

namespace bw::platform {

namespace {

constexpr char16_t ESCAPE_BASE = 0xDC00;  // + byte (0x80..0xFF)
constexpr char16_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at data[i], 0 when it is not one. The
// ranges of RFC 3629 table 3-7: no overlong forms, no surrogates, nothing
// above U+10FFFF.
int sequence_length(const unsigned char *data, qsizetype i, qsizetype n)
{
    const unsigned char c = data[i];
    if (c < 0x80)
        return 1;
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > n || data[i + 1] < lo || data[i + 1] > hi)
        return 0;
    for (int k = 2; k < len; ++k)
        if (!is_continuation(data[i + k]))
            return 0;
    return len;
}

bool is_escape(char16_t u)
{
    return u >= ESCAPE_BASE + 0x80 && u <= ESCAPE_BASE + 0xFF;
}

// An escape is a low surrogate that does not end a pair.
bool escape_at(const QString &text, qsizetype i)
{
    return is_escape(text[i].unicode()) && (i == 0 || !text[i - 1].isHighSurrogate());
}

}  // namespace

QString from_native(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    QString out;
    qsizetype start = 0;  // of the valid run not yet converted
    qsizetype i = 0;
    while (i < n) {
        const int len = sequence_length(data, i, n);
        if (len > 0) {
            i += len;
            continue;
        }
        out += QString::fromUtf8(bytes.constData() + start, i - start);
        out += QChar(char16_t(ESCAPE_BASE + data[i]));
        start = ++i;
    }
    out += QString::fromUtf8(bytes.constData() + start, n - start);
    return out;
}

QByteArray native_path(const QString &path)
{
    QByteArray out;
    out.reserve(path.size());
    qsizetype start = 0;  // of the plain run not yet converted
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (!path[i].isLowSurrogate() || (i > 0 && path[i - 1].isHighSurrogate()))
            continue;
        out += QStringView(path).mid(start, i - start).toUtf8();
        // Any other lone surrogate has no bytes behind it: Qt's own choice.
        out += is_escape(path[i].unicode()) ? QByteArray(1, char(path[i].unicode() - ESCAPE_BASE))
                                            : QString(QChar(REPLACEMENT)).toUtf8();
        start = i + 1;
    }
    out += QStringView(path).mid(start).toUtf8();
    return out;
}

bool has_escaped_bytes(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i)
        if (escape_at(text, i))
            return true;
    return false;
}

QString display_name(const QString &text)
{
    if (!has_escaped_bytes(text))
        return text;
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i)
        if (escape_at(text, i))
            out[i] = QChar(REPLACEMENT);
    return out;
}

}  // namespace bw::platform

namespace bw::platform {

bool fits_memory_card(const QString &name)
{
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"\"*/:<>?\\|").contains(c))
            return false;
    }
    return true;
}

}  // namespace bw::platform
