#pragma once

// CSV as every file of ours writes it: RFC 4180 quoting, UTF-8.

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

}  // namespace bw
