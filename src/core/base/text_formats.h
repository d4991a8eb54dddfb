#pragma once

// CSV and JSON text as every file of ours writes it: RFC 4180 quoting, UTF-8,
// JSON strings and numbers byte for byte as earlier versions wrote them.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace bw {

// The field quoted when it holds a comma, a quote or a line break.
QByteArray csv_field(const QString &text);
// The fields joined by commas, ended by `eol`.
QByteArray csv_row(const QStringList &fields, const QByteArray &eol = QByteArrayLiteral("\r\n"));
// A spreadsheet runs a cell that begins with = + - @ (or a tab or CR before
// one) as a formula; the apostrophe makes it text. Only for exports: the
// archive logs are read back by undo and keep names exact.
QString spreadsheet_safe(const QString &cell);

// How a JSON string carries characters outside printable ASCII.
enum class JsonChars {
    Utf8,   // as UTF-8 (the archive logs, meant to be read by people too)
    Ascii,  // as \uXXXX escapes, UTF-16 units (the cache's detection lists)
};

// The text quoted and escaped as a JSON string; control characters are always
// escaped.
QByteArray json_string(const QString &text, JsonChars chars = JsonChars::Utf8);
// Shortest text that reads back as the same double, in the layout of the
// common JSON writers: "1.0", "0.25", "1e-05", "1e+16"; null when not finite.
QByteArray json_number(double value);

}  // namespace bw
