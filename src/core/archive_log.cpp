/*
 * Keeps the record of an archive run in two forms: a journal written line by line during the run,
 * and a JSON and a CSV log under the same stem. create() must come first, since it opens the file
 * that pending() and done() append to. read_journal() turns the lines back into an ArchiveLog and
 * checks the disk for intents that were never confirmed. read_run() takes a journal or a JSON log,
 * and fills in from the neighbouring journal the sizes, times and hashes that the JSON does not
 * hold. Failures surface as SorterError, except where a reader returns an empty result instead.
 */
#include "core/archive_log.h"

#include "core/constants.h"
#include "core/file_placement.h"
#include "core/text_formats.h"
#include "platform/platform.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>

#include <algorithm>

namespace bw {

namespace {

#ifdef _WIN32
const QByteArray EOL = QByteArrayLiteral("\r\n");
#else
const QByteArray EOL = QByteArrayLiteral("\n");
#endif

// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of non-ASCII
// paths.
const QByteArray CSV_BOM = QByteArrayLiteral("\xEF\xBB\xBF");

void write_all(QIODevice &out, const QByteArray &bytes)
{
    // write() returns -1 on failure and a smaller count on a short write; the comparison catches
    // both.
    if (out.write(bytes) != bytes.size())
        throw SorterError(out.errorString());
}

// A missing key and a value of another type both come back as an empty string, so callers cannot
// tell them apart from an empty text.
QString entry_text(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

QJsonObject entry_object(const ArchiveLogEntry &e)
{
    QJsonObject o{{QStringLiteral("src"), e.src},
                  {QStringLiteral("dst"), e.dst},
                  {QStringLiteral("category"), e.category},
                  {QStringLiteral("action"), e.action}};
    // A negative size means that nothing is known about the placed file, so an empty file still
    // records its 0. Doubles hold whole numbers exactly up to 2^53, far beyond real sizes and
    // millisecond times.
    if (e.size >= 0) {
        o.insert(QStringLiteral("size"), double(e.size));
        o.insert(QStringLiteral("mtime_ms"), double(e.mtime_ms));
    }
    if (!e.sha256.isEmpty())
        o.insert(QStringLiteral("sha256"), QString::fromLatin1(e.sha256));
    return o;
}

ArchiveLogEntry entry_from(const QJsonObject &o)
{
    ArchiveLogEntry e;
    e.src = entry_text(o, QStringLiteral("src"));
    e.dst = entry_text(o, QStringLiteral("dst"));
    e.category = entry_text(o, QStringLiteral("category"));
    e.action = entry_text(o, QStringLiteral("action"));
    // The presence of size decides for both numbers, matching entry_object(), which writes them as
    // a pair. Without it the entry keeps its defaults.
    if (o.value(QLatin1String("size")).isDouble()) {
        e.size = qint64(o.value(QLatin1String("size")).toDouble());
        e.mtime_ms = qint64(o.value(QLatin1String("mtime_ms")).toDouble());
    }
    e.sha256 = entry_text(o, QStringLiteral("sha256")).toLatin1();
    return e;
}

}  // namespace

// Cuts at the last dot, so "archive_x_001.json" gives "archive_x_001". A path without a dot is
// returned whole, because left() treats -1 as everything.
QString log_stem(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('.')));
}

// Claims a stem whose journal, JSON and CSV names are all free, because write_logs() later creates
// the two logs beside the journal. Throws if no name can be had.
void ArchiveJournal::create(const QString &logs, const ArchiveLog &head)
{
    QString stem = join_path(logs, QStringLiteral("archive_") + head.time);
    for (int n = 1; n < 10000; ++n) {
        if (!path_taken(stem + QLatin1String(".json")) && !path_taken(stem + QLatin1String(".csv"))) {
            m_file.setFileName(stem + JOURNAL_EXT);
            // NewOnly makes the creation exclusive, so two runs with the same time cannot share a
            // journal. Unbuffered hands each line to the system at once, where sync_file() can
            // reach it.
            if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
                break;
            // If the name is still free, the open failed for another reason, such as a missing
            // folder, and further names would not help. If it is taken, the next number is tried.
            if (!path_taken(stem + JOURNAL_EXT))
                throw SorterError(m_file.errorString());
        }
        // The bare name is tried first; n = 1 then gives the suffix _001 for the second try, n = 2
        // gives _002 for the third.
        stem = join_path(logs, QStringLiteral("archive_%1_%2").arg(head.time).arg(n, 3, 10, QLatin1Char('0')));
    }
    if (!m_file.isOpen())
        throw SorterError(QStringLiteral("No free log name in %1").arg(QDir::toNativeSeparators(logs)));
    m_stem = stem;
    // The header has to be the first line: read_journal() takes from it the action that pending
    // lines leave out.
    append(QJsonObject{{QStringLiteral("journal"), 1},
                       {QStringLiteral("time"), head.time},
                       {QStringLiteral("action"), head.action},
                       {QStringLiteral("target_root"), head.target_root},
                       {QStringLiteral("include_empty"), head.include_empty}});
}

// Must be written before the file action starts, so that a crash in between leaves a trace. It
// holds no size or hash, and read_journal() takes the size and time from the disk.
void ArchiveJournal::pending(const QString &src, const QString &dst, const QString &category)
{
    append(QJsonObject{{QStringLiteral("pending"), QJsonObject{{QStringLiteral("src"), src},
                                                               {QStringLiteral("dst"), dst},
                                                               {QStringLiteral("category"), category}}}});
}

// Confirms the action once it has happened; read_journal() pairs it with its pending line by
// source path.
void ArchiveJournal::done(const ArchiveLogEntry &e)
{
    append(QJsonObject{{QStringLiteral("done"), entry_object(e)}});
}

void ArchiveJournal::append(const QJsonObject &o)
{
    // Compact JSON contains no raw line breaks, since those inside strings are escaped. One object
    // is therefore exactly one line, which the readLine() loop relies on.
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    QString err;
    if (m_file.write(line) != line.size())
        throw SorterError(m_file.errorString());
    // Forces the line to disk before returning. Otherwise a power cut could keep the moved file
    // but lose the line that announced it.
    if (!platform::sync_file(m_file.handle(), &err))
        throw SorterError(err);
}


// Reads a journal; a torn last line (the crash itself) is ignored. Pending
// actions without their "done" line are settled by what is on the disk.
JournalRead read_journal(const QString &path)
{
    JournalRead out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    QList<ArchiveLogEntry> pending;  // the last intent per source counts
    while (!f.atEnd()) {
        const QJsonDocument doc = QJsonDocument::fromJson(f.readLine());
        // Skips any line that does not parse, wherever it stands, and goes on with the next.
        if (!doc.isObject())
            continue;
        const QJsonObject o = doc.object();
        if (o.contains(QLatin1String("journal"))) {
            out.valid = true;
            out.log.time = entry_text(o, QStringLiteral("time"));
            out.log.action = entry_text(o, QStringLiteral("action"));
            out.log.target_root = entry_text(o, QStringLiteral("target_root"));
            out.log.include_empty = o.value(QLatin1String("include_empty")).toBool();
        } else if (o.contains(QLatin1String("pending"))) {
            ArchiveLogEntry e = entry_from(o.value(QLatin1String("pending")).toObject());
            e.action = out.log.action;
            // A source announced again, say first for a.jpg and then for a_001.jpg, keeps only the
            // later target.
            pending.erase(std::remove_if(pending.begin(), pending.end(),
                                         [&](const ArchiveLogEntry &p) { return p.src == e.src; }),
                          pending.end());
            pending << e;
        } else if (o.contains(QLatin1String("done"))) {
            const ArchiveLogEntry e = entry_from(o.value(QLatin1String("done")).toObject());
            pending.erase(std::remove_if(pending.begin(), pending.end(),
                                         [&](const ArchiveLogEntry &p) { return p.src == e.src; }),
                          pending.end());
            out.log.entries << e;
        } else if (o.contains(QLatin1String("finished"))) {
            out.finished = true;
        }
    }
    // Iterates by value because the action may be changed below before the entry is added to the
    // log.
    for (ArchiveLogEntry e : pending) {
        const platform::PathInfo dst(e.dst);
        if (!dst.is_file())
            continue;  // the action never happened
        const platform::PathInfo src(e.src);
        // With the source gone and the target present, a move has completed. For a copy, a
        // vanished source leaves nothing to compare the target with, so the entry is dropped.
        if (!src.exists()) {
            if (e.action != ACTION_MOVE)
                continue;
        } else if (src.size() != dst.size() || src.mtime_ms() != dst.mtime_ms()) {
            continue;  // not the copy this run was placing
        } else {
            // Placed, but the source was not yet deleted: as far as undo is
            // concerned this is a copy.
            e.action = ACTION_COPY;
        }
        e.size = dst.size();
        e.mtime_ms = dst.mtime_ms();
        out.log.entries << e;
    }
    return out;
}

// An existing JSON log settles the question without parsing the journal, even if the journal lacks
// its finished line.
bool is_unfinished_journal(const QString &journal)
{
    return !path_taken(log_stem(journal) + QLatin1String(".json")) && !read_journal(journal).finished;
}

// Writes (or, with replace, rewrites) the JSON and CSV logs of a run.
void write_logs(const QString &stem, const ArchiveLog &log, bool replace)
{
    // Both texts are built in memory before either file is touched.
    QBuffer json;
    json.open(QIODevice::WriteOnly);
    write_log_json(json, log);
    QBuffer csv;
    csv.open(QIODevice::WriteOnly);
    write_log_csv(csv, log);
    const std::pair<QString, QByteArray> files[] = {{stem + QLatin1String(".json"), json.data()},
                                                     {stem + QLatin1String(".csv"), csv.data()}};
    for (const auto &[path, bytes] : files) {
        try {
            if (!replace) {
                // Refuses a name that already exists, so a new run cannot overwrite an older log.
                write_new_file(path, bytes);
                continue;
            }
            // QSaveFile writes to a temporary file, and the old log stays under its name until
            // commit().
            QSaveFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
                throw SorterError(f.errorString());
        } catch (const PlacementError &e) {
            // PlacementError and SorterError are siblings, so a handler for SorterError would miss
            // the former without this conversion.
            throw SorterError(e.text());
        }
    }
}

// Rewrites the journal so that it holds exactly the entries of `log`.
void rewrite_journal(const QString &stem, const ArchiveLog &log)
{
    QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("journal"), 1},
                                                {QStringLiteral("time"), log.time},
                                                {QStringLiteral("action"), log.action},
                                                {QStringLiteral("target_root"), log.target_root},
                                                {QStringLiteral("include_empty"), log.include_empty}})
                          .toJson(QJsonDocument::Compact)
                      + '\n';
    // Only done lines are written, so no intent is left for read_journal() to check against the
    // disk.
    for (const ArchiveLogEntry &e : log.entries)
        body += QJsonDocument(QJsonObject{{QStringLiteral("done"), entry_object(e)}}).toJson(QJsonDocument::Compact)
                + '\n';
    body += "{\"finished\":true}\n";
    QSaveFile f(stem + JOURNAL_EXT);
    // Without commit() QSaveFile discards its temporary, so a failed write leaves the old journal
    // as it was.
    if (f.open(QIODevice::WriteOnly) && f.write(body) == body.size())
        f.commit();
}

// Reads a finished log (its JSON, with what its journal adds) or an unfinished
// journal. Throws SorterError for a log that cannot be read.
ArchiveLog read_run(const QString &path)
{
    if (path.endsWith(JOURNAL_EXT)) {
        JournalRead j = read_journal(path);
        if (!j.valid)
            throw SorterError(QStringLiteral("%1 :: not a journal").arg(path));
        return j.log;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw SorterError(QStringLiteral("%1 :: %2").arg(path, f.errorString()));
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    f.close();
    if (perr.error != QJsonParseError::NoError)
        throw SorterError(QStringLiteral("%1 :: %2").arg(path, perr.errorString()));
    if (!doc.isObject())
        throw SorterError(QStringLiteral("%1 :: not a log object").arg(path));
    const QJsonObject obj = doc.object();
    ArchiveLog log;
    const QJsonValue action_v = obj.value(QLatin1String("action"));
    // Only a log without the key counts as a copy run; a value that is not a string becomes an
    // empty action.
    log.action = action_v.isUndefined() ? ACTION_COPY : action_v.toString();
    log.time = entry_text(obj, QStringLiteral("time"));
    log.target_root = entry_text(obj, QStringLiteral("target_root"));
    log.include_empty = obj.value(QLatin1String("include_empty")).toBool();
    const QJsonArray entries = obj.value(QLatin1String("entries")).toArray();
    for (int i = 0; i < entries.size(); ++i) {
        if (!entries[i].isObject())
            throw SorterError(QStringLiteral("%1 :: entry %2 is not an object").arg(path, QString::number(i + 1)));
        ArchiveLogEntry e = entry_from(entries[i].toObject());
        if (e.action.isEmpty())
            e.action = log.action;
        // Proof of a file's state is accepted from the journal alone, so -1 and an empty hash
        // stand unless a match is found below.
        e.size = -1;
        e.sha256.clear();
        log.entries << e;
    }
    // The journal beside a finished log holds what each copy looked like.
    const QString journal = log_stem(path) + JOURNAL_EXT;
    if (QFileInfo::exists(journal)) {
        const JournalRead j = read_journal(journal);
        // Keyed by target; if a target occurs twice, the later journal entry replaces the earlier
        // one.
        QHash<QString, ArchiveLogEntry> proof;
        for (const ArchiveLogEntry &e : j.log.entries)
            proof.insert(e.dst, e);
        for (ArchiveLogEntry &e : log.entries) {
            const auto it = proof.constFind(e.dst);
            // The source must match too, or an entry could take over the size and hash of another
            // photo that was placed under the same target.
            if (it != proof.constEnd() && it->src == e.src) {
                e.size = it->size;
                e.mtime_ms = it->mtime_ms;
                e.sha256 = it->sha256;
            }
        }
    }
    return log;
}

// Reads the whole run to count it. An unreadable log gives 0, just like an empty one;
// read_archive_log() tells the two apart.
int count_log_entries(const QString &log_path)
{
    try {
        return int(read_run(log_path).entries.size());
    } catch (const SorterError &) {
        return 0;
    }
}

std::optional<ArchiveLog> read_archive_log(const QString &log_path)
{
    try {
        return read_run(log_path);
    } catch (const SorterError &) {
        return std::nullopt;
    }
}

// Written by hand because QJsonObject would sort the keys. Size, time and hash are left out, and
// read_run() gets them from the journal.
void write_log_json(QIODevice &out, const ArchiveLog &log)
{
    QByteArray b;
    b += '{' + EOL;
    b += " \"time\": " + json_string(log.time) + ',' + EOL;
    b += " \"action\": " + json_string(log.action) + ',' + EOL;
    b += " \"target_root\": " + json_string(log.target_root) + ',' + EOL;
    b += QByteArray(" \"include_empty\": ") + (log.include_empty ? "true" : "false") + ',' + EOL;
    if (log.entries.isEmpty()) {
        b += " \"entries\": []" + EOL;
    } else {
        b += " \"entries\": [" + EOL;
        for (int i = 0; i < log.entries.size(); ++i) {
            const ArchiveLogEntry &e = log.entries[i];
            b += "  {" + EOL;
            b += "   \"src\": " + json_string(e.src) + ',' + EOL;
            b += "   \"dst\": " + json_string(e.dst) + ',' + EOL;
            b += "   \"category\": " + json_string(e.category) + ',' + EOL;
            b += "   \"action\": " + json_string(e.action) + EOL;
            // JSON allows no trailing comma: with two entries, i = 0 gets one (1 < 2) and i = 1
            // does not.
            b += QByteArray("  }") + (i + 1 < log.entries.size() ? "," : "") + EOL;
        }
        b += " ]" + EOL;
    }
    b += '}';
    write_all(out, b);
}

// A log without entries still gets the mark and the heading row.
void write_log_csv(QIODevice &out, const ArchiveLog &log)
{
    QByteArray b = CSV_BOM;
    b += csv_row({QStringLiteral("source"), QStringLiteral("destination"), QStringLiteral("category"),
                  QStringLiteral("action")});
    for (const ArchiveLogEntry &e : log.entries)
        b += csv_row({e.src, e.dst, e.category, e.action});
    write_all(out, b);
}

}  // namespace bw
