#include "core/csv_text.h"

#include "platform/platform.h"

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

}  // namespace bw
