/*
 * Records an archive run on disk and reads it back, for undo and for runs that were cut off. While
 * a run works, ArchiveJournal appends one JSON object per line and syncs it; create() has to
 * succeed before its other methods are used. At the end write_logs() writes the JSON and CSV logs,
 * and after it rewrite_journal() replaces the journal with one marked finished. read_journal()
 * replays the lines and settles open intents by looking at the disk. read_run() joins a JSON log
 * with the journal beside it, which holds the sizes, times and created folders that the log lacks.
 * The files of one run share a stem and differ in extension.
 */
#include "core/archive/archive_log.h"

#include "core/base/constants.h"
#include "core/base/file_placement.h"
#include "core/base/text_formats.h"
#include "platform/platform.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cstdlib>

namespace bw {

namespace {

// Line end of the JSON log; journal lines end in a bare '\n' on every platform, see line_of().
const QByteArray EOL = platform::text_line_end();

// The UTF-8 byte order mark, by which spreadsheet programs tell UTF-8 text from text in a local
// code page.
const QByteArray CSV_BOM = QByteArrayLiteral("\xEF\xBB\xBF");

// A short write counts as a failure just like -1 does, so a full disk cannot pass for success.
void write_all(QIODevice &out, const QByteArray &bytes)
{
    if (out.write(bytes) != bytes.size())
        throw SorterError(out.errorString());
}

// A missing key and a value of another type both read as an empty string, so callers test only for
// emptiness.
QString entry_text(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

// The form of an entry in "done", "already" and "failed" lines; entry_from() reads it back.
// Optional fields are left out rather than written empty.
QJsonObject entry_object(const ArchiveLogEntry &e)
{
    QJsonObject o{{QStringLiteral("src"), e.src},
                  {QStringLiteral("dst"), e.dst},
                  {QStringLiteral("category"), e.category},
                  {QStringLiteral("action"), e.action}};
    // A negative size means that size and time are not known, so the two are written together or
    // not at all. JSON numbers are doubles, exact up to 2^53, which is ample for bytes and for
    // milliseconds.
    if (e.size >= 0) {
        o.insert(QStringLiteral("size"), double(e.size));
        o.insert(QStringLiteral("mtime_ms"), double(e.mtime_ms));
    }
    if (!e.sha256.isEmpty())
        o.insert(QStringLiteral("sha256"), QString::fromLatin1(e.sha256));
    if (!e.reason.isEmpty())
        o.insert(QStringLiteral("reason"), e.reason);
    return o;
}

// Reads leniently: what is absent stays empty, and the time is taken only beside a numeric size,
// as entry_object() writes them. Checking whether the entry makes sense is left to the caller.
ArchiveLogEntry entry_from(const QJsonObject &o)
{
    ArchiveLogEntry e;
    e.src = entry_text(o, QStringLiteral("src"));
    e.dst = entry_text(o, QStringLiteral("dst"));
    e.category = entry_text(o, QStringLiteral("category"));
    e.action = entry_text(o, QStringLiteral("action"));
    if (o.value(QLatin1String("size")).isDouble()) {
        e.size = qint64(o.value(QLatin1String("size")).toDouble());
        e.mtime_ms = qint64(o.value(QLatin1String("mtime_ms")).toDouble());
    }
    e.sha256 = entry_text(o, QStringLiteral("sha256")).toLatin1();
    e.reason = entry_text(o, QStringLiteral("reason"));
    return e;
}

// Removes every entry with exactly this source path. read_journal() uses it to let a later line
// about a photo override an earlier one.
void drop_source(QList<ArchiveLogEntry> &list, const QString &src)
{
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ArchiveLogEntry &p) { return p.src == src; }),
               list.end());
}

// The key "journal" is what makes a line a head: read_journal() and has_head() look for its
// presence, not for its value.
QJsonObject head_object(const ArchiveLog &log)
{
    return QJsonObject{{QStringLiteral("journal"), 1},
                       {QStringLiteral("time"), log.time},
                       {QStringLiteral("action"), log.action},
                       {QStringLiteral("target_root"), log.target_root},
                       {QStringLiteral("source_root"), log.source_root},
                       {QStringLiteral("include_empty"), log.include_empty}};
}

// Serves both the journal head and the JSON log, which use the same names for these five values.
void read_head(const QJsonObject &o, ArchiveLog &log)
{
    log.time = entry_text(o, QStringLiteral("time"));
    log.action = entry_text(o, QStringLiteral("action"));
    log.target_root = entry_text(o, QStringLiteral("target_root"));
    log.source_root = entry_text(o, QStringLiteral("source_root"));
    log.include_empty = o.value(QLatin1String("include_empty")).toBool();
}

// Compact JSON escapes line breaks inside strings, so the '\n' added here is the only one and
// readLine() gets exactly one object.
QByteArray line_of(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

}  // namespace

// Cuts at the last dot, so it gives the common stem only for extensions with a single dot:
// "archive_20240102_030405.json" becomes "archive_20240102_030405".
QString log_stem(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('.')));
}

// Claims a stem that no log or journal uses yet. Two runs within the same second get different
// stems, since the time in the name counts whole seconds.
void ArchiveJournal::create(const QString &logs, const ArchiveLog &head)
{
    QString stem = join_path(logs, QStringLiteral("archive_") + head.time);
    for (int n = 1; n < 10000; ++n) {
        if (!path_taken(stem + QLatin1String(".json")) && !path_taken(stem + QLatin1String(".csv"))) {
            m_file.setFileName(stem + JOURNAL_EXT);
            // NewOnly fails on an existing file, so checking and claiming the name are one step.
            // Unbuffered hands each write to the system at once; otherwise the sync in append()
            // could miss bytes still held by QFile.
            if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
                break;
            // With no file of that name there, the cause is something else, such as a folder that
            // cannot be written, and further numbers would not help. A taken name just leads on to
            // the next number.
            if (!path_taken(stem + JOURNAL_EXT))
                throw SorterError(m_file.errorString());
        }
        // For the time 20240102_030405 the second try is archive_20240102_030405_001, the third
        // ends in _002.
        stem = join_path(logs, QStringLiteral("archive_%1_%2").arg(head.time).arg(n, 3, 10, QLatin1Char('0')));
    }
    if (!m_file.isOpen())
        throw SorterError(QStringLiteral("No free log name in %1").arg(QDir::toNativeSeparators(logs)));
    m_stem = stem;
    try {
        append(head_object(head));
    } catch (const SorterError &) {
        // A journal without its head is no record of anything; left behind it
        // would only stand in the way of undo.
        m_file.close();
        // The close comes first because Windows does not delete a file that QFile still holds
        // open.
        QFile::remove(m_file.fileName());
        throw;
    }
}

// Announces a file action before it happens, with the final destination. If the run dies before
// done(), settle_pending() decides from this line and the disk whether the action took place.
void ArchiveJournal::pending(const QString &src, const QString &dst, const QString &category,
                             const QByteArray &sha256)
{
    // No action is stored here: read_journal() fills it in from the head, as all photos of a run
    // share one.
    QJsonObject intent{{QStringLiteral("src"), src}, {QStringLiteral("dst"), dst}, {QStringLiteral("category"), category}};
    if (!sha256.isEmpty())
        intent.insert(QStringLiteral("sha256"), QString::fromLatin1(sha256));
    append(QJsonObject{{QStringLiteral("pending"), intent}});
}

// Turns the intent for the same source into a completed entry; on reading, this line cancels the
// pending one.
void ArchiveJournal::done(const ArchiveLogEntry &e)
{
    append(QJsonObject{{QStringLiteral("done"), entry_object(e)}});
}

// Written before the folders are made, so a journal can name folders that never came to exist.
// Readers must not take their presence for granted.
void ArchiveJournal::created(const QStringList &dirs)
{
    append(QJsonObject{{QStringLiteral("created"), QJsonArray::fromStringList(dirs)}});
}

// Written before a move deletes its source. When that deletion fails, a failed() line follows and
// overrides this one on reading.
void ArchiveJournal::already(const ArchiveLogEntry &e)
{
    append(QJsonObject{{QStringLiteral("already"), entry_object(e)}});
}

// Settles the photo as not archived: on reading it cancels both a pending and an "already" line
// for the same source.
void ArchiveJournal::failed(const ArchiveLogEntry &e)
{
    append(QJsonObject{{QStringLiteral("failed"), entry_object(e)}});
}

// Returns only once the line is written and synced, which is what lets callers touch files right
// after it. On an exception the caller has to assume that the line is not on record.
void ArchiveJournal::append(const QJsonObject &o)
{
    const QByteArray line = line_of(o);
    if (m_file.write(line) != line.size())
        throw SorterError(write_error_text(m_file));
    QString err;
    // Without the sync a power cut could keep the file action but lose the line announcing it, and
    // undo would know nothing of the file.
    if (!platform::sync_file(m_file.handle(), &err))
        throw SorterError(err);
}

namespace {

// Whether the file at dst is the one a pending action was placing: its
// content when the journal holds the hash, else its size and time (a copy
// keeps its original's time, to 2 s on FAT).
bool placed_as_recorded(const ArchiveLogEntry &e, const platform::PathInfo &dst, const platform::PathInfo &src)
{
    // A file that cannot be read counts as not matching, so it is never claimed as the work of
    // this run.
    if (!e.sha256.isEmpty()) {
        QByteArray sha;
        return file_fingerprint(e.dst, nullptr, nullptr, &sha) && sha == e.sha256;
    }
    // The limit is inclusive: times 2000 ms apart still match, 2001 ms do not.
    return src.size() == dst.size() && std::llabs(src.mtime_ms() - dst.mtime_ms()) <= 2000;
}

// Pending actions without their "done" line, settled by what is on the disk.
void settle_pending(const QList<ArchiveLogEntry> &pending, ArchiveLog &log)
{
    // Taken by value, since the action, size and time are changed before the entry joins the log.
    for (ArchiveLogEntry e : pending) {
        const platform::PathInfo dst(e.dst);
        if (!dst.is_file())
            continue;  // the action never happened
        const platform::PathInfo src(e.src);
        if (!src.exists()) {
            // With the source gone and the destination there, a move has run to its end. A copy
            // never removes its source, so here it is left out; undo could not compare it with an
            // original anyway.
            if (e.action != ACTION_MOVE)
                continue;
        } else if (!placed_as_recorded(e, dst, src)) {
            continue;  // not the copy this run was placing
        } else {
            // Placed, but the source was not yet deleted: as far as undo is
            // concerned this is a copy.
            e.action = ACTION_COPY;
        }
        // The pending line has no size or time, so both come from the file as it is now; a hash
        // from the journal stays in the entry.
        e.size = dst.size();
        e.mtime_ms = dst.mtime_ms();
        log.entries << e;
    }
}

}  // namespace

// Replays the lines in order, a later line about a source overriding earlier ones. "pending A,
// done A" gives one entry; "pending A" alone gives one only if settle_pending() finds the file
// placed. The result can therefore change with the disk. A file that cannot be opened, or has no
// head, comes back with valid false.
JournalRead read_journal(const QString &path)
{
    JournalRead out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    QList<ArchiveLogEntry> pending;  // the last intent per source counts
    while (!f.atEnd()) {
        // A kill during a write can leave the last line cut short; it does not parse and is
        // skipped, while the lines before it still count.
        const QJsonDocument doc = QJsonDocument::fromJson(f.readLine());
        if (!doc.isObject())
            continue;
        const QJsonObject o = doc.object();
        if (o.contains(QLatin1String("journal"))) {
            out.valid = true;
            read_head(o, out.log);
        } else if (o.contains(QLatin1String("pending"))) {
            ArchiveLogEntry e = entry_from(o.value(QLatin1String("pending")).toObject());
            // Relies on the head having been read already, which holds because create() writes it
            // as the first line.
            e.action = out.log.action;
            drop_source(pending, e.src);
            pending << e;
        } else if (o.contains(QLatin1String("done"))) {
            const ArchiveLogEntry e = entry_from(o.value(QLatin1String("done")).toObject());
            drop_source(pending, e.src);
            out.log.entries << e;
        } else if (o.contains(QLatin1String("already"))) {
            const ArchiveLogEntry e = entry_from(o.value(QLatin1String("already")).toObject());
            drop_source(pending, e.src);
            drop_source(out.log.failed, e.src);
            out.log.already << e;
        } else if (o.contains(QLatin1String("failed"))) {
            // Also after "already": a move whose source could not be deleted.
            const ArchiveLogEntry e = entry_from(o.value(QLatin1String("failed")).toObject());
            drop_source(pending, e.src);
            drop_source(out.log.already, e.src);
            out.log.failed << e;
        } else if (o.contains(QLatin1String("created"))) {
            for (const QJsonValue &dir : o.value(QLatin1String("created")).toArray()) {
                if (dir.isString() && !dir.toString().isEmpty())
                    out.log.created_dirs << dir.toString();
            }
        } else if (o.contains(QLatin1String("finished"))) {
            out.finished = true;
        }
    }
    // Runs last, when only intents without an outcome are left. A journal from rewrite_journal()
    // has no pending lines, so nothing is settled there.
    settle_pending(pending, out.log);
    return out;
}

// A JSON log beside the journal settles the question without reading it, even if the journal was
// not rewritten afterwards. That is why archive() removes the JSON log when the CSV is missing:
// the run then counts as unfinished again. A journal without a head is not unfinished but damaged.
bool is_unfinished_journal(const QString &journal)
{
    if (path_taken(log_stem(journal) + QLatin1String(".json")))
        return false;
    const JournalRead j = read_journal(journal);
    return j.valid && !j.finished;
}

namespace {

// A journal's first line is its head, written and synced before any file
// action; the rest need not be read to know whether it records a run.
bool has_head(const QString &journal)
{
    QFile f(journal);
    if (!f.open(QIODevice::ReadOnly))
        return true;  // not ours to judge: left where it is
    // The limit keeps a damaged file without line breaks from being loaded whole.
    const QJsonDocument doc = QJsonDocument::fromJson(f.readLine(64 * 1024));
    return doc.isObject() && doc.object().contains(QLatin1String("journal"));
}

}  // namespace

// Renames rather than deletes, so the content stays available to the user. Call it with the log
// folder locked, as archive() does: a journal that another run has just created has no head for a
// moment and would look damaged.
QStringList set_aside_damaged_journals(const QString &logs)
{
    QStringList out;
    const QDir dir(logs);
    const QFileInfoList journals =
        dir.entryInfoList({QStringLiteral("archive_*") + JOURNAL_EXT}, QDir::Files | QDir::Hidden, QDir::Name);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    for (const QFileInfo &fi : journals) {
        if (has_head(fi.filePath()))
            continue;
        // The suffix goes after the extension, so the new name no longer matches the "archive_*"
        // pattern above and is not found again.
        const QString aside = unique_path(fi.filePath() + QStringLiteral(".damaged-") + stamp);
        // A rename that fails is not reported; the journal keeps its name and is tried again on
        // the next call.
        if (platform::rename_noreplace(fi.filePath(), aside).outcome == platform::PlaceOutcome::Placed)
            out << QDir::toNativeSeparators(aside);
    }
    return out;
}

// Both texts are complete in memory before the first file is written. JSON goes first, so a
// failure of the CSV leaves a JSON log behind, which the caller has to deal with; write_run_logs()
// removes it.
void write_logs(const QString &stem, const ArchiveLog &log, bool replace)
{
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
            write_file_atomic(path, bytes, replace);
        } catch (const PlacementError &e) {
            // Callers such as write_run_logs() catch SorterError, so a placement failure is passed
            // on as one.
            throw SorterError(e.text());
        }
    }
}

// Replaces the lines gathered during the run with its settled state: no pending lines, one line
// per outcome. It keeps the sizes, times and folders that the JSON log leaves out. It belongs
// after write_logs(), because a journal marked finished without logs would no longer be offered as
// an unfinished run. archive() closes the live journal first.
void rewrite_journal(const QString &stem, const ArchiveLog &log)
{
    QByteArray body = line_of(head_object(log));
    if (!log.created_dirs.isEmpty())
        body += line_of(QJsonObject{{QStringLiteral("created"), QJsonArray::fromStringList(log.created_dirs)}});
    for (const ArchiveLogEntry &e : log.entries)
        body += line_of(QJsonObject{{QStringLiteral("done"), entry_object(e)}});
    for (const ArchiveLogEntry &e : log.already)
        body += line_of(QJsonObject{{QStringLiteral("already"), entry_object(e)}});
    for (const ArchiveLogEntry &e : log.failed)
        body += line_of(QJsonObject{{QStringLiteral("failed"), entry_object(e)}});
    // From here on is_unfinished_journal() says false even if the JSON log is deleted later.
    body += "{\"finished\":true}\n";
    try {
        write_file_atomic(stem + JOURNAL_EXT, body, true);
    } catch (const PlacementError &e) {
        throw SorterError(e.text());
    }
}

namespace {

ArchiveLog read_json_log(const QString &path, const QJsonObject &obj)
{
    ArchiveLog log;
    read_head(obj, log);
    // Only a missing key means copy; an action that is present but not a string stays empty.
    if (obj.value(QLatin1String("action")).isUndefined())
        log.action = ACTION_COPY;
    const QJsonArray entries = obj.value(QLatin1String("entries")).toArray();
    for (int i = 0; i < entries.size(); ++i) {
        // Stricter than the two lists below, which skip such values: one bad entry fails the whole
        // log. The message counts from 1.
        if (!entries[i].isObject())
            throw SorterError(QStringLiteral("%1 :: entry %2 is not an object").arg(path, QString::number(i + 1)));
        ArchiveLogEntry e = entry_from(entries[i].toObject());
        if (e.action.isEmpty())
            e.action = log.action;
        // Marks size and time as unknown until add_journal_records() supplies them from the
        // journal; write_log_json() does not write them.
        e.size = -1;
        log.entries << e;
    }
    const auto read_list = [&](const QString &key, QList<ArchiveLogEntry> &into) {
        for (const QJsonValue &v : obj.value(key).toArray()) {
            if (!v.isObject())
                continue;
            ArchiveLogEntry e = entry_from(v.toObject());
            if (e.action.isEmpty())
                e.action = log.action;
            into << e;
        }
    };
    read_list(QStringLiteral("already_archived"), log.already);
    read_list(QStringLiteral("failed"), log.failed);
    return log;
}

// The journal beside a finished log holds what each placed file looked like.
void add_journal_records(ArchiveLog &log, const JournalRead &j)
{
    // Keyed by destination; if two journal entries name the same one, the later counts.
    QHash<QString, ArchiveLogEntry> proof;
    for (const ArchiveLogEntry &e : j.log.entries)
        proof.insert(e.dst, e);
    for (ArchiveLogEntry &e : log.entries) {
        const auto it = proof.constFind(e.dst);
        // The source must match too, otherwise the record describes another photo that once had
        // this destination.
        if (it == proof.constEnd() || it->src != e.src)
            continue;
        e.size = it->size;
        e.mtime_ms = it->mtime_ms;
        // A hash in the JSON log takes precedence, while size and time are always those of the
        // journal.
        if (e.sha256.isEmpty())
            e.sha256 = it->sha256;
    }
    if (log.source_root.isEmpty())
        log.source_root = j.log.source_root;
    // The JSON log has no list of created folders, so the journal is their only source.
    log.created_dirs = j.log.created_dirs;
}

}  // namespace

// Takes either kind of path, as find_latest_log() may return both. Throws SorterError when neither
// the file nor, for a broken JSON log, its journal gives a usable run.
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
    const QString journal = log_stem(path) + JOURNAL_EXT;
    // Read before the JSON is judged, as it serves both ways: as a replacement for a broken log
    // and as an addition to a good one.
    const JournalRead j = QFileInfo::exists(journal) ? read_journal(journal) : JournalRead{};
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
        // A log cut short (a full disk under an older version, a copy
        // interrupted): the journal beside it lists the same entries.
        if (j.valid)
            return j.log;
        if (perr.error != QJsonParseError::NoError)
            throw SorterError(QStringLiteral("%1 :: %2").arg(path, perr.errorString()));
        throw SorterError(QStringLiteral("%1 :: not a log object").arg(path));
    }
    ArchiveLog log = read_json_log(path, doc.object());
    if (j.valid)
        add_journal_records(log, j);
    return log;
}

// Photos already archived count only for a move, which deleted a source that undo can bring back.
// With 3 entries and 2 such photos a move gives 5, a copy 3.
int undoable_count(const ArchiveLog &log)
{
    return int(log.entries.size()
               + std::count_if(log.already.begin(), log.already.end(),
                               [](const ArchiveLogEntry &e) { return e.action == ACTION_MOVE; }));
}

// An unreadable log gives 0, the same as a run with nothing to undo; read_archive_log() tells the
// two apart.
int count_log_entries(const QString &log_path)
{
    try {
        return undoable_count(read_run(log_path));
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

// Built by hand because QJsonObject sorts its keys, while this log keeps a fixed order and layout.
// Sizes and times are left to the journal.
void write_log_json(QIODevice &out, const ArchiveLog &log)
{
    QByteArray b;
    b += '{' + EOL;
    b += " \"time\": " + json_string(log.time) + ',' + EOL;
    b += " \"action\": " + json_string(log.action) + ',' + EOL;
    b += " \"target_root\": " + json_string(log.target_root) + ',' + EOL;
    b += " \"source_root\": " + json_string(log.source_root) + ',' + EOL;
    b += QByteArray(" \"include_empty\": ") + (log.include_empty ? "true" : "false") + ',' + EOL;
    // One object of a list; a reason only where the list has them (not "entries").
    const auto entry = [&](const ArchiveLogEntry &e, bool last, bool with_reason) {
        b += "  {" + EOL;
        b += "   \"src\": " + json_string(e.src) + ',' + EOL;
        b += "   \"dst\": " + json_string(e.dst) + ',' + EOL;
        b += "   \"category\": " + json_string(e.category) + ',' + EOL;
        b += "   \"action\": " + json_string(e.action);
        // Each optional key brings the comma before it, so the object never ends in a stray one.
        if (!e.sha256.isEmpty())
            b += ',' + EOL + "   \"sha256\": " + json_string(QString::fromLatin1(e.sha256));
        if (with_reason && !e.reason.isEmpty())
            b += ',' + EOL + "   \"reason\": " + json_string(e.reason);
        b += EOL;
        b += QByteArray("  }") + (last ? "" : ",") + EOL;
    };
    if (log.entries.isEmpty()) {
        b += " \"entries\": []" + EOL;
    } else {
        b += " \"entries\": [" + EOL;
        for (int i = 0; i < log.entries.size(); ++i)
            entry(log.entries[i], i + 1 == log.entries.size(), false);
        b += " ]" + EOL;
    }
    // Only when there are any, after "entries": a run without them is
    // written byte for byte as before, and older readers skip the keys.
    const auto list = [&](const char *key, const QList<ArchiveLogEntry> &items) {
        if (items.isEmpty())
            return;
        // The text so far ends in "]" and a line end. Cutting the line end off puts the comma
        // right behind the bracket: " ]" becomes " ]," and the new list starts on the next line.
        b.chop(EOL.size());
        b += ',' + EOL + " \"" + key + "\": [" + EOL;
        for (int i = 0; i < items.size(); ++i)
            entry(items[i], i + 1 == items.size(), true);
        b += " ]" + EOL;
    };
    list("already_archived", log.already);
    list("failed", log.failed);
    b += '}';
    write_all(out, b);
}

// One row per photo in the order placed, already archived, failed. For the last two groups the
// action column holds the outcome instead of copy or move.
void write_log_csv(QIODevice &out, const ArchiveLog &log)
{
    QByteArray b = CSV_BOM;
    QStringList head{QStringLiteral("source"), QStringLiteral("destination"), QStringLiteral("category"),
                     QStringLiteral("action")};
    // The reason column only where there is a reason to give: a run that
    // archived everything is written byte for byte as before.
    const bool notes = !log.already.isEmpty() || !log.failed.isEmpty();
    if (notes)
        head << QStringLiteral("reason");
    b += csv_row(head);
    // With the reason column present, placed photos get an empty fifth field so that all rows are
    // equally wide.
    for (const ArchiveLogEntry &e : log.entries)
        b += csv_row(notes ? QStringList{e.src, e.dst, e.category, e.action, QString()}
                           : QStringList{e.src, e.dst, e.category, e.action});
    for (const ArchiveLogEntry &e : log.already)
        b += csv_row({e.src, e.dst, e.category, QStringLiteral("already-archived"),
                      e.action == ACTION_MOVE ? QStringLiteral("same content already in the archive; source deleted")
                                              : QStringLiteral("same content already in the archive")});
    // The destination is the path the photo was meant to get; it is empty when build_dest()
    // already refused the photo.
    for (const ArchiveLogEntry &e : log.failed)
        b += csv_row({e.src, e.dst, e.category, QStringLiteral("failed"), e.reason});
    write_all(out, b);
}

}  // namespace bw
