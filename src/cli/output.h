#pragma once

// What the command-line tool prints: lines with names made safe for a
// terminal, results in scan order, and the progress bar on stderr.

#include "core/media/scanner.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>

namespace bw::cli {

// Name bytes that are not UTF-8 as \xHH, and control characters, line breaks
// included (which could move the cursor, retitle the window or fake a line
// such as "Archive finished"), as \xHH too.
QString printable(const QString &text);
// One line: whatever `text` holds, it prints as exactly one line.
void out_line(const QString &text);
// Flushes stdout first, so that the two streams interleave in order.
void err_line(const QString &text);
// The program's own text of several lines (help, the places a model was
// looked for): each of its lines as one printed line.
void out_text(const QString &text);
void err_text(const QString &text);
// A CSV field of a printed line; name bytes that are not UTF-8 as \xHH.
QString csv_field(const QString &text);
// "m:ss".
QString duration_text(double seconds);
// The bar's text: "Sorting [###...] 12/63  4.1 photos/s, 0:12 left"; the time
// left once the pace is known (from the first item on).
QString progress_text(const QString &verb, int done, int total, qint64 elapsed_ms);

// One line on stderr, redrawn in place; only on a terminal, so logs and pipes stay clean.
class ProgressBar {
public:
    explicit ProgressBar(const QString &verb);

    void update(int done, int total);
    // Wipes the bar so that a message gets a line of its own; the next update redraws it.
    void clear();
    void finish();

private:
    QString m_verb;
    bool m_enabled;
    QElapsedTimer m_clock;
    qint64 m_last_draw = -1;
    int m_drawn = 0;
};

// Photos in flight finish in any order; lines go out in scan order as soon
// as every photo before them is done, so the output is the same on every run.
class OrderedPrinter {
public:
    OrderedPrinter(const QList<PhotoRecord> &records, bool enabled);

    void done(const QString &path);
    // Photos that failed have no line and no longer hold back the rest.
    void finish() { print(true); }

private:
    void print(bool all);

    const QList<PhotoRecord> &m_records;  // the set's own, filled in as results come
    bool m_enabled;
    QList<bool> m_done;
    QHash<QString, qsizetype> m_index;
    qsizetype m_printed = 0;
};

}  // namespace bw::cli
