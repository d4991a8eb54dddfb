#include "core/base/text_formats.h"

#include "platform/platform.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace bw {

QByteArray csv_field(const QString &text)
{
    // CSV is read by people and spreadsheets, never back into a path: name
    // bytes that are not UTF-8 are shown as U+FFFD.
    const QByteArray utf8 = platform::display_name(text).toUtf8();
    if (!utf8.contains(',') && !utf8.contains('"') && !utf8.contains('\r') && !utf8.contains('\n'))
        return utf8;
    QByteArray quoted = utf8;
    quoted.replace("\"", "\"\"");
    return '"' + quoted + '"';
}

QByteArray csv_row(const QStringList &fields, const QByteArray &eol)
{
    QByteArray row;
    for (int i = 0; i < fields.size(); ++i) {
        if (i)
            row += ',';
        row += csv_field(fields[i]);
    }
    return row + eol;
}

QString spreadsheet_safe(const QString &cell)
{
    static const QString starters = QStringLiteral("=+-@\t\r");
    if (!cell.isEmpty() && starters.contains(cell.front()))
        return QLatin1Char('\'') + cell;
    return cell;
}

QByteArray json_string(const QString &text, JsonChars chars)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    // Escapes are ASCII, so the runs between them convert to UTF-8 exactly as
    // the whole text would.
    qsizetype run_start = 0;
    auto flush = [&](qsizetype end) {
        if (end > run_start)
            out += QStringView(text).mid(run_start, end - run_start).toUtf8();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        QByteArray escaped;
        switch (c) {
        case u'"': escaped = "\\\""; break;
        case u'\\': escaped = "\\\\"; break;
        case u'\n': escaped = "\\n"; break;
        case u'\r': escaped = "\\r"; break;
        case u'\t': escaped = "\\t"; break;
        case u'\b': escaped = "\\b"; break;
        case u'\f': escaped = "\\f"; break;
        default:
            // A lone surrogate (a name byte that is not UTF-8, see
            // platform::native_path) has no UTF-8 form; the escape gives it back
            // to JSON readers (QJsonDocument, Python's json) as the same unit.
            const bool lone = text[i].isHighSurrogate()
                                  ? !(i + 1 < text.size() && text[i + 1].isLowSurrogate())
                                  : text[i].isLowSurrogate() && !(i > 0 && text[i - 1].isHighSurrogate());
            if (c < 0x20 || lone || (chars == JsonChars::Ascii && c > 0x7e)) {
                escaped = "\\u";
                escaped += hex[(c >> 12) & 0xf];
                escaped += hex[(c >> 8) & 0xf];
                escaped += hex[(c >> 4) & 0xf];
                escaped += hex[c & 0xf];
            }
        }
        if (escaped.isEmpty())
            continue;
        flush(i);
        out += escaped;
        run_start = i + 1;
    }
    flush(text.size());
    out += '"';
    return out;
}

QByteArray json_number(double v)
{
    if (!std::isfinite(v)) {
        // JSON has no such values; null reads back as the field's default.
        return QByteArrayLiteral("null");
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific);
    *res.ptr = '\0';
    // buf is "[-]d[.ddd]e[+-]xx"
    const char *p = buf;
    QByteArray sign;
    if (*p == '-') {
        sign = "-";
        ++p;
    }
    const char *e = std::strchr(p, 'e');
    QByteArray digits;
    for (const char *q = p; q < e; ++q)
        if (*q != '.')
            digits += *q;
    const int exp = std::atoi(e + 1);
    QByteArray text;
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            text = "0." + QByteArray(-exp - 1, '0') + digits;
        } else if (digits.size() > exp + 1) {
            text = digits.left(exp + 1) + "." + digits.mid(exp + 1);
        } else {
            text = digits + QByteArray(exp + 1 - int(digits.size()), '0') + ".0";
        }
    } else {
        text = digits.left(1);
        if (digits.size() > 1)
            text += "." + digits.mid(1);
        text += exp < 0 ? "e-" : "e+";
        const int a = std::abs(exp);
        if (a < 10)
            text += '0';
        text += QByteArray::number(a);
    }
    return sign + text;
}

}  // namespace bw
