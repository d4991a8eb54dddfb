/*
 * Places classified photos, by copy or move, into category folders below an archive folder, and
 * keeps enough record on disk to undo the newest run or to finish one that was cut off. archive()
 * filters the records, takes the run locks, and for each photo hands the placement code a callback
 * that journals the intended destination, then journals the result. At the end it writes a JSON
 * and a CSV log and condenses the journal. undo_latest() reads the newest run back through
 * read_run(), checks each entry against the disk, and keeps on record what it could not revert.
 * JSON, CSV and journal of a run share one stem, by which one is found from another. archive(),
 * finish_run() and undo_latest() lock the log folder before they read or write its runs.
 */
#include "core/sorter.h"

#include "core/csv_text.h"
#include "core/classifier.h"
#include "core/constants.h"
#include "core/file_placement.h"
#include "core/i18n.h"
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
#include <QLockFile>
#include <QSaveFile>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace bw {

namespace {

#ifdef _WIN32
// Path comparisons go through this, so on Windows C:\Photos and c:\photos count as one folder
// while elsewhere they are two.
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseInsensitive;
const QByteArray EOL = QByteArrayLiteral("\r\n");
#else
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseSensitive;
const QByteArray EOL = QByteArrayLiteral("\n");
#endif

// Goes once at the head of each CSV, which lets spreadsheet programs recognise the text as UTF-8.
const QByteArray CSV_BOM = QByteArrayLiteral("\xEF\xBB\xBF");

QChar sep()
{
    return QDir::separator();
}

// Empty components are kept, and callers count on it: "/a/b" gives "", "a", "b", so the leading
// empty one stands for the root, and a trailing separator leaves an empty last one. On Windows
// both kinds of slash separate.
QStringList split_path(const QString &path)
{
#ifdef _WIN32
    QString p = path;
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return p.split(QLatin1Char('\\'));
#else
    return path.split(QLatin1Char('/'));
#endif
}

QString file_name_of(const QString &path)
{
    // split() returns at least one element even for an empty string, so constLast() has something
    // to return. A path that ends in a separator gives an empty name.
    return split_path(path).constLast();
}

bool comps_equal(const QString &a, const QString &b)
{
    return a.compare(b, PATH_CASE) == 0;
}

// Also counts a dangling symbolic link, which an exclusive create would trip over.
bool path_taken(const QString &path)
{
    const platform::PathInfo fi(path);
    return fi.exists() || fi.is_symlink();
}

QString parent_dir(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

void make_dirs(const QString &dir)
{
    if (!platform::make_path(dir))
        throw SorterError(QStringLiteral("Cannot create folder %1").arg(QDir::toNativeSeparators(dir)));
}

// Components after root, or nothing when path does not lie below root.
std::optional<QString> relative_below(const QString &path, const QString &root)
{
    QStringList root_c = split_path(root);
    // A trailing separator would otherwise demand an empty component in the path. One component is
    // left standing, so the root "/" becomes a single empty one, which matches the start of an
    // absolute path.
    while (root_c.size() > 1 && root_c.constLast().isEmpty())
        root_c.removeLast();
    const QStringList path_c = split_path(path);
    // The root itself has nothing below it and is turned away here, which also keeps the index in
    // the next loop in range.
    if (path_c.size() <= root_c.size())
        return std::nullopt;
    // Comparing whole components rather than a text prefix keeps /a/bc from passing as below /a/b.
    for (int i = 0; i < root_c.size(); ++i) {
        if (!comps_equal(root_c[i], path_c[i]))
            return std::nullopt;
    }
    QStringList rel;
    for (int i = root_c.size(); i < path_c.size(); ++i) {
        const QString &c = path_c[i];
        // Doubled separators and "." change nothing and are dropped: with root /p, the path
        // /p/x//./y.jpg gives x/y.jpg. A ".." could climb back out of the root, so it refuses the
        // whole path.
        if (c.isEmpty() || c == QLatin1String("."))
            continue;
        if (c == QLatin1String(".."))
            return std::nullopt;
        rel << c;
    }
    if (rel.isEmpty())
        return std::nullopt;
    return rel.join(sep());
}

// Escapes byte by byte. This cannot split a character, because the bytes of a multi-byte UTF-8
// sequence are all 0x80 or above and match none of the cases.
void append_json_utf8(QByteArray &out, const QByteArray &utf8)
{
    for (char ch : utf8) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
                out += QByteArray("\\u00") + QByteArray::number(c, 16).rightJustified(2, '0');
            else
                out += ch;
        }
    }
}

// A lone surrogate (a name byte that is not UTF-8, see platform::native_path)
// has no UTF-8 form; it is written as a \uXXXX escape, which JSON readers
// (QJsonDocument, Python's json) give back as the same code unit.
QByteArray json_string(const QString &s)
{
    QByteArray out;
    out.reserve(s.size() + 2);
    out += '"';
    qsizetype start = 0;  // of the run not yet written
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A surrogate is lone when its partner is missing: a high one needs a low one right after
        // it, a low one a high one right before it. In the sequence high, high, low only the first
        // is lone.
        const bool lone = s[i].isHighSurrogate() ? !(i + 1 < s.size() && s[i + 1].isLowSurrogate())
                                                 : s[i].isLowSurrogate() && !(i > 0 && s[i - 1].isHighSurrogate());
        if (!lone)
            continue;
        // The sound text before the surrogate has to go out first to keep the order; start then
        // moves past the surrogate, so that it is not converted a second time.
        append_json_utf8(out, QStringView(s).mid(start, i - start).toUtf8());
        // Surrogates lie between D800 and DFFF, so the hex text has four digits without padding.
        out += "\\u" + QByteArray::number(s[i].unicode(), 16);
        start = i + 1;
    }
    append_json_utf8(out, QStringView(s).mid(start).toUtf8());
    out += '"';
    return out;
}

void write_all(QIODevice &out, const QByteArray &bytes)
{
    // A short write counts as a failure, and so does the -1 that QIODevice returns on an error,
    // since neither equals the size asked for.
    if (out.write(bytes) != bytes.size())
        throw SorterError(out.errorString());
}

QString resolved_dir(const QString &log_folder)
{
    return log_folder.isEmpty() ? log_dir() : log_folder;
}

// Undo touches only files below the log's own archive folder; a damaged or
// edited log must not be able to delete or move anything else.
bool inside_archive(const QString &path, const QString &target_root)
{
    // A relative path would be resolved against the current folder, which may differ from the one
    // the run had, so both paths have to be absolute.
    if (target_root.isEmpty() || path.isEmpty() || !QDir::isAbsolutePath(target_root) || !QDir::isAbsolutePath(path))
        return false;
    const QString root = join_path(target_root, ARCHIVE_ROOT_NAME);
    // Rejects ".." anywhere below the root as well as paths outside it.
    if (!relative_below(path, root))
        return false;
    // Resolve links in the folders: a linked folder inside the archive must not
    // lead the deletion elsewhere.
    const QString real_root = platform::canonical_path(root);
    // The folder is resolved, not the file itself, so the answer does not depend on the file being
    // there or being a link.
    const QString real_dir = platform::canonical_path(QFileInfo(path).absolutePath());
    // A folder that cannot be resolved proves nothing, so the path is refused.
    if (real_root.isEmpty() || real_dir.isEmpty())
        return false;
    // The added slash makes the match end at a folder border: a sibling folder whose name merely
    // begins with the root's name does not pass.
    return real_dir.compare(real_root, PATH_CASE) == 0
           || real_dir.startsWith(real_root + QLatin1Char('/'), PATH_CASE);
}

// A missing key and a value of another type both give an empty string, so a malformed log turns
// into empty fields that the checks before an undo can refuse.
QString entry_text(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

}  // namespace

// what() gets the UTF-8 form, while the QString is kept beside it so that messages need not be
// converted back.
SorterError::SorterError(const QString &text) : std::runtime_error(text.toStdString()), m_text(text) {}

QString log_dir()
{
    return join_path(user_data_dir(), QStringLiteral("logs"));
}

// Finds the deepest folder that holds all the paths by comparing components, not characters:
// /p/a/1.jpg and /p/ab/2.jpg give /p, not /p/a. The result is empty for an empty list, or when
// nothing is shared, as with two Windows drives.
QString common_root(const QStringList &paths)
{
    if (paths.isEmpty())
        return QString();
    QStringList prefix = split_path(paths.first());
    // The file name goes before comparing, so a single photo has its own folder as root and not
    // itself.
    prefix.removeLast();
    // The prefix can only shrink, so the loop may stop as soon as it is empty.
    for (int i = 1; i < paths.size() && !prefix.isEmpty(); ++i) {
        QStringList comps = split_path(paths[i]);
        comps.removeLast();
        int n = 0;
        while (n < prefix.size() && n < comps.size() && comps_equal(prefix[n], comps[n]))
            ++n;
        prefix = prefix.mid(0, n);
    }
    if (prefix.isEmpty())
        return QString();
    // /a/1.jpg and /b/2.jpg share just the empty component before the first slash. Joining that
    // would give an empty string, which callers read as no common root, so the case is answered
    // separately.
    bool all_empty = true;
    for (const QString &c : prefix)
        all_empty = all_empty && c.isEmpty();
    if (all_empty) {
#ifdef _WIN32
        return QString();  // different servers or drives
#else
        return QStringLiteral("/");
#endif
    }
    QString root = prefix.join(sep());
#ifdef _WIN32
    // A bare "C:" means the current folder of that drive; only "C:\" names its root.
    if (prefix.size() == 1 && root.endsWith(QLatin1Char(':')))
        root += sep();
#endif
    return root;
}

QString build_dest(const QString &target, const QString &category, const QString &src, const QString &root)
{
    const auto folder = CAT_FOLDERS.constFind(category);
    if (folder == CAT_FOLDERS.constEnd())
        throw SorterError(QStringLiteral("Unknown category: %1").arg(category));
    QString rel;
    if (!root.isEmpty())
        rel = relative_below(src, root).value_or(QString());
    // With no common root, or a source that does not lie below it, there is no relative path to
    // keep, and the photo goes straight into the category folder.
    if (rel.isEmpty())
        rel = file_name_of(src);
    return join_path(join_path(join_path(target, ARCHIVE_ROOT_NAME), *folder), rel);
}

namespace {

const QString JOURNAL_EXT = QStringLiteral(".journal");
const QString LOCK_NAME = QStringLiteral(".brushwick.lock");

// Cuts at the last dot, so the .json, .csv and .journal of one run lead to the same stem. Callers
// pass paths that carry one of these extensions.
QString stem_of(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('.')));
}

// One archive or undo at a time per data folder and per target: a second run
// would pick the same free names and undo could act on half-written state.
class RunLocks {
public:
    // Creates the folder if needed, holds it and puts the lock file inside. Locks pile up in this
    // object and are released together when it is destroyed, also when a later acquire() throws
    // and unwinds the caller.
    void acquire(const QString &folder)
    {
        make_dirs(folder);
        m_folders.push_back(std::make_unique<platform::HeldFolder>(folder));
        auto lock = std::make_unique<QLockFile>(join_path(m_folders.back()->path(), LOCK_NAME));
        // Only a lock whose process is gone is stale; a long run keeps its lock.
        lock->setStaleLockTime(0);
        // Waits up to 300 ms for the other run. If the lock is held and its file can be read, the
        // message names the process and host; other failures get the general message.
        if (!lock->tryLock(300)) {
            qint64 pid = 0;
            QString host;
            QString app;
            if (lock->error() == QLockFile::LockFailedError && lock->getLockInfo(&pid, &host, &app))
                throw SorterError(bw::tr(QStringLiteral("err_run_locked"), QDir::toNativeSeparators(folder), pid,
                                         host, app.isEmpty() ? APP_NAME : app));
            throw SorterError(bw::tr(QStringLiteral("err_run_lock_failed"), QDir::toNativeSeparators(folder)));
        }
        m_locks.push_back(std::move(lock));
    }

private:
    // Before the locks, which are released through these folders.
    std::vector<std::unique_ptr<platform::HeldFolder>> m_folders;
    // Members are destroyed in reverse order of declaration, so the locks go before the folders.
    std::vector<std::unique_ptr<QLockFile>> m_locks;
};

QJsonObject entry_object(const ArchiveLogEntry &e)
{
    QJsonObject o{{QStringLiteral("src"), e.src},
                  {QStringLiteral("dst"), e.dst},
                  {QStringLiteral("category"), e.category},
                  {QStringLiteral("action"), e.action}};
    // A negative size means that nothing was recorded. Size and time are written together or not
    // at all, which lets a reader test the size alone.
    if (e.size >= 0) {
        // JSON numbers are doubles, exact for whole numbers up to 2^53, which is well above real
        // file sizes and times in milliseconds.
        o.insert(QStringLiteral("size"), double(e.size));
        o.insert(QStringLiteral("mtime_ms"), double(e.mtime_ms));
    }
    if (!e.sha256.isEmpty())
        o.insert(QStringLiteral("sha256"), QString::fromLatin1(e.sha256));
    return o;
}

// The counterpart of entry_object(). Without a numeric size the entry keeps its default size and
// time, and a missing hash ends up empty.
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
    return e;
}

// Append-only record of a run, one JSON object a line, each line on the disk
// before the next file action, so a run killed at any point can be undone.
class Journal {
public:
    // Claims the first stem for which neither JSON, CSV nor journal exists. Two runs in the same
    // second get archive_T and archive_T_001. Throws when the names run out or the file cannot be
    // created.
    void create(const QString &logs, const ArchiveLog &head)
    {
        QString stem = join_path(logs, QStringLiteral("archive_") + head.time);
        for (int n = 1; n < 10000; ++n) {
            if (!path_taken(stem + QLatin1String(".json")) && !path_taken(stem + QLatin1String(".csv"))) {
                m_file.setFileName(stem + JOURNAL_EXT);
                // NewOnly makes the check and the creation one step, so a journal that already
                // exists is not overwritten. Unbuffered hands each line to the system at once, so
                // that the sync in append() covers it.
                if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
                    break;
                // If the open failed although no such file exists, the cause is not a taken name
                // but something like missing rights, and other names would fail the same way.
                if (!path_taken(stem + JOURNAL_EXT))
                    throw SorterError(m_file.errorString());
            }
            stem = join_path(logs, QStringLiteral("archive_%1_%2").arg(head.time).arg(n, 3, 10, QLatin1Char('0')));
        }
        if (!m_file.isOpen())
            throw SorterError(QStringLiteral("No free log name in %1").arg(QDir::toNativeSeparators(logs)));
        m_stem = stem;
        // The head has to be the first line: read_journal() accepts a journal only if it has one,
        // and takes from it the action for the pending lines that follow.
        append(QJsonObject{{QStringLiteral("journal"), 1},
                           {QStringLiteral("time"), head.time},
                           {QStringLiteral("action"), head.action},
                           {QStringLiteral("target_root"), head.target_root},
                           {QStringLiteral("include_empty"), head.include_empty}});
    }

    // Written before the file is put in place, with the destination really chosen. If the run dies
    // right after, read_journal() knows where to look.
    void pending(const QString &src, const QString &dst, const QString &category)
    {
        append(QJsonObject{{QStringLiteral("pending"), QJsonObject{{QStringLiteral("src"), src},
                                                                   {QStringLiteral("dst"), dst},
                                                                   {QStringLiteral("category"), category}}}});
    }
    // Settles the pending line of the same source and adds what undo needs to recognise the file:
    // size, time and hash.
    void done(const ArchiveLogEntry &e) { append(QJsonObject{{QStringLiteral("done"), entry_object(e)}}); }
    void finished() { append(QJsonObject{{QStringLiteral("finished"), true}}); }
    void close() { m_file.close(); }
    QString stem() const { return m_stem; }
    QString path() const { return m_file.fileName(); }

private:
    void append(const QJsonObject &o)
    {
        // Compact JSON escapes line breaks inside names, so a record stays on one line and can be
        // read back with readLine().
        const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
        QString err;
        if (m_file.write(line) != line.size())
            throw SorterError(m_file.errorString());
        // Writing alone leaves the data in the system's cache; the sync is what makes the line
        // outlast a power cut before the next file action.
        if (!platform::sync_file(m_file.handle(), &err))
            throw SorterError(err);
    }

    QFile m_file;
    QString m_stem;
};

// valid is set by a head line, finished by the closing line. A file that cannot be opened has
// neither, so it looks unfinished and not valid.
struct JournalRead {
    ArchiveLog log;
    bool valid = false;
    bool finished = false;
};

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
        // Text that is not a JSON object is skipped wherever it stands, so a damaged line costs
        // that one record and not the whole journal.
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
            // Pending lines carry no action of their own; it comes from the head.
            e.action = out.log.action;
            // If a source was announced twice, with different destinations, the later line
            // replaces the earlier one, so at most one destination per source is looked up on
            // disk.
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
    // Settles actions that were announced but not confirmed. No file at the destination means
    // nothing was placed. A missing source proves a move was completed. If both files exist with
    // equal size and time, the file was placed and the source kept, so the entry becomes a copy
    // even in a move run.
    for (ArchiveLogEntry e : pending) {
        const platform::PathInfo dst(e.dst);
        if (!dst.is_file())
            continue;  // the action never happened
        const platform::PathInfo src(e.src);
        if (!src.exists()) {
            // A copy run does not remove sources, so with the source gone nothing is left to show
            // that the file at the destination came from it.
            if (e.action != ACTION_MOVE)
                continue;
        } else if (src.size() != dst.size() || src.mtime_ms() != dst.mtime_ms()) {
            continue;  // not the copy this run was placing
        } else {
            // Placed, but the source was not yet deleted: as far as undo is
            // concerned this is a copy.
            e.action = ACTION_COPY;
        }
        // Size and time come from the disk as it is now. No hash is added, so a later undo
        // compares just these two.
        e.size = dst.size();
        e.mtime_ms = dst.mtime_ms();
        out.log.entries << e;
    }
    return out;
}

bool is_unfinished_journal(const QString &journal)
{
    // Either sign is enough to call a run finished: a JSON log with the same stem, or the closing
    // line in the journal. The cheaper test comes first and saves reading the journal.
    return !path_taken(stem_of(journal) + QLatin1String(".json")) && !read_journal(journal).finished;
}

// Writes (or, with replace, rewrites) the JSON and CSV logs of a run.
void write_logs(const QString &stem, const ArchiveLog &log, bool replace)
{
    // Both texts are complete in memory before the first file is touched, so the files hold the
    // same entries.
    QBuffer json;
    json.open(QIODevice::WriteOnly);
    write_log_json(json, log);
    QBuffer csv;
    csv.open(QIODevice::WriteOnly);
    write_log_csv(csv, log);
    // The JSON goes first. archive() relies on this order: a missing CSV tells it that the pair is
    // incomplete.
    const std::pair<QString, QByteArray> files[] = {{stem + QLatin1String(".json"), json.data()},
                                                     {stem + QLatin1String(".csv"), csv.data()}};
    for (const auto &[path, bytes] : files) {
        try {
            if (!replace) {
                write_new_file(path, bytes);
                continue;
            }
            // QSaveFile writes beside the target and swaps it in on commit, so a failed rewrite
            // leaves the old log whole.
            QSaveFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
                throw SorterError(f.errorString());
        } catch (const PlacementError &e) {
            throw SorterError(e.text());
        }
    }
}

// Rewrites the journal so that it holds exactly the entries of `log`.
void rewrite_journal(const QString &stem, const ArchiveLog &log)
{
    // Pending lines are gone afterwards; what they led to is now among the entries as "done"
    // lines, so later readers need not consult the disk again.
    QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("journal"), 1},
                                                {QStringLiteral("time"), log.time},
                                                {QStringLiteral("action"), log.action},
                                                {QStringLiteral("target_root"), log.target_root},
                                                {QStringLiteral("include_empty"), log.include_empty}})
                          .toJson(QJsonDocument::Compact)
                      + '\n';
    for (const ArchiveLogEntry &e : log.entries)
        body += QJsonDocument(QJsonObject{{QStringLiteral("done"), entry_object(e)}}).toJson(QJsonDocument::Compact)
                + '\n';
    body += "{\"finished\":true}\n";
    // A failure is not reported. Callers have written the JSON log by now, and that alone marks
    // the run as finished; without a commit the previous journal stays in place.
    QSaveFile f(stem + JOURNAL_EXT);
    if (f.open(QIODevice::WriteOnly) && f.write(body) == body.size())
        f.commit();
}

// Reads a finished log (its JSON, with what its journal adds) or an unfinished
// journal. Throws SorterError for a log that cannot be read.
ArchiveLog read_run(const QString &path)
{
    if (path.endsWith(JOURNAL_EXT)) {
        // Entries from a journal keep the size, time and hash recorded there, so they need none of
        // the matching done further down for a JSON log.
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
    // A log without an action is read as a copy run. An action that is present but not a string
    // becomes empty instead.
    log.action = action_v.isUndefined() ? ACTION_COPY : action_v.toString();
    log.time = entry_text(obj, QStringLiteral("time"));
    log.target_root = entry_text(obj, QStringLiteral("target_root"));
    log.include_empty = obj.value(QLatin1String("include_empty")).toBool();
    const QJsonArray entries = obj.value(QLatin1String("entries")).toArray();
    for (int i = 0; i < entries.size(); ++i) {
        // One malformed entry rejects the whole log, so undo does not act on part of a damaged
        // file. The number in the message counts from 1.
        if (!entries[i].isObject())
            throw SorterError(QStringLiteral("%1 :: entry %2 is not an object").arg(path, QString::number(i + 1)));
        ArchiveLogEntry e = entry_from(entries[i].toObject());
        if (e.action.isEmpty())
            e.action = log.action;
        // write_log_json() does not write these values, so any found in the JSON are dropped. The
        // journal is the one source for them.
        e.size = -1;
        e.sha256.clear();
        log.entries << e;
    }
    // The journal beside a finished log holds what each copy looked like.
    const QString journal = stem_of(path) + JOURNAL_EXT;
    if (QFileInfo::exists(journal)) {
        const JournalRead j = read_journal(journal);
        // Looked up by destination, and the source must agree as well. An entry without a match
        // keeps size -1, and undo then falls back to comparing the copy with its original.
        QHash<QString, ArchiveLogEntry> proof;
        for (const ArchiveLogEntry &e : j.log.entries)
            proof.insert(e.dst, e);
        for (ArchiveLogEntry &e : log.entries) {
            const auto it = proof.constFind(e.dst);
            if (it != proof.constEnd() && it->src == e.src) {
                e.size = it->size;
                e.mtime_ms = it->mtime_ms;
                e.sha256 = it->sha256;
            }
        }
    }
    return log;
}

// The archive keeps each photo's path below the common root (or its name), so
// an entry is sound only when the archived path below its category folder is
// the tail of its source path, allowing the "_NNN" of a taken name.
bool tail_matches(const ArchiveLogEntry &e, const QString &target_root)
{
    // Guards a move back: without it an edited log could send an archived file to an unrelated
    // place. For a source /p/a/1.jpg, the path a/1_001.jpg below the category folder passes, while
    // b/1.jpg does not.
    const auto folder = CAT_FOLDERS.constFind(e.category);
    if (folder == CAT_FOLDERS.constEnd())
        return false;
    const QString cat_root = join_path(join_path(target_root, ARCHIVE_ROOT_NAME), *folder);
    const std::optional<QString> rel = relative_below(e.dst, cat_root);
    if (!rel)
        return false;
    const QStringList rel_c = split_path(*rel);
    const QStringList src_c = split_path(e.src);
    // An absolute source has at least its root in front of the part that is kept, so the archived
    // tail has to be shorter. This also keeps the index below from going negative.
    if (rel_c.size() >= src_c.size())
        return false;
    // Aligns both lists at their ends, leaving out the file names. With a/1.jpg against "", p, a,
    // 1.jpg the first index is 4 - 2 + 0 = 2, which is "a".
    for (int i = 0; i + 1 < rel_c.size(); ++i) {
        if (!comps_equal(rel_c[i], src_c[src_c.size() - rel_c.size() + i]))
            return false;
    }
    const QString name = rel_c.constLast();
    const QString orig = src_c.constLast();
    if (comps_equal(name, orig))
        return true;
    // "{stem}_{NNN}{ext}" of the original name.
    int lead = 0;
    // Leading dots belong to the name and start no extension: ".scan" has lead 1 and its last dot
    // at 0, so all of it is the stem. A name without a dot gives -1 and is all stem too.
    while (lead < orig.size() && orig[lead] == QLatin1Char('.'))
        ++lead;
    const int dot = int(orig.lastIndexOf(QLatin1Char('.')));
    const QString stem = dot >= lead ? orig.left(dot) : orig;
    const QString ext = orig.mid(stem.size());
    // The 4 is the underscore plus at least three digits. The length test also makes sure that
    // stem and extension do not overlap inside the name.
    if (name.size() < stem.size() + ext.size() + 4 || !name.startsWith(stem + QLatin1Char('_'), PATH_CASE)
        || !name.endsWith(ext, PATH_CASE))
        return false;
    // What lies between the underscore and the extension: for IMG.jpg and IMG_012.jpg that is 11 -
    // 3 - 1 - 4 = 3 characters, "012".
    const QString digits = name.mid(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
    return digits.size() >= 3 && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); });
}

// A copy may be deleted only while it is still what the run placed: size and
// time as recorded (and content, where the journal holds its hash), and the
// original is still there to keep.
void check_copy_deletable(const ArchiveLogEntry &e)
{
    const platform::PathInfo src(e.src);
    // Without its original the copy may be the last one left, so it is kept no matter how well it
    // matches the record.
    if (e.src.isEmpty() || !src.is_file())
        throw SorterError(QStringLiteral("kept: the original is gone"));
    const platform::PathInfo dst(e.dst);
    if (e.size >= 0) {
        if (dst.size() != e.size || dst.mtime_ms() != e.mtime_ms)
            throw SorterError(QStringLiteral("kept: changed since it was archived"));
        if (!e.sha256.isEmpty()) {
            QByteArray sha;
            // The hash is checked last because it needs the whole file to be read. A file that
            // cannot be read counts as changed and is kept.
            if (!file_fingerprint(e.dst, nullptr, nullptr, &sha) || sha != e.sha256)
                throw SorterError(QStringLiteral("kept: changed since it was archived"));
        }
        // A recorded size settles the matter; the looser comparison with the original is not used
        // on top of it.
        return;
    }
    // Logs of earlier versions hold no record: the copy must still match its
    // original (copies keep the original's time; FAT keeps it to 2 s).
    if (src.size() != dst.size()
        || std::llabs(src.mtime_ms() - dst.mtime_ms()) > 2000)
        throw SorterError(QStringLiteral("kept: differs from the original"));
}

// Picks between finished JSON logs and unfinished journals by modification time. A finished
// journal is passed over, since its JSON stands for the run. Returns an empty string when there is
// none.
QString newest_run(const QString &logs)
{
    const QDir dir(logs);
    if (!dir.exists())
        return QString();
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    std::optional<QFileInfo> best;
    for (const QFileInfo &fi : entries) {
        const QString name = fi.fileName();
        if (!name.startsWith(QLatin1String("archive_"), Qt::CaseSensitive))
            continue;
        const bool log = name.endsWith(QLatin1String(".json"), Qt::CaseSensitive);
        const bool journal = name.endsWith(JOURNAL_EXT, Qt::CaseSensitive) && is_unfinished_journal(fi.filePath());
        if (!log && !journal)
            continue;
        // Names carry the time, so on equal modification times the later name
        // is the later run.
        if (!best || fi.lastModified() >= best->lastModified())
            best = fi;
    }
    return best ? QDir::toNativeSeparators(best->filePath()) : QString();
}

}  // namespace

// A photo that cannot be placed is noted in the summary and the run goes on, while a journal that
// cannot be written ends it. Errors before the first photo, such as a bad action or a held lock,
// are thrown. Cancelling takes effect between photos, and those already placed are still logged.
ArchiveSummary archive(const QList<PhotoRecord> &records, const QString &given_target, const QString &action,
                       bool include_empty, const ProgressFn &progress, const CancelFn &cancel,
                       const QString &log_folder)
{
    if (action != ACTION_COPY && action != ACTION_MOVE)
        throw SorterError(QStringLiteral("Invalid action: %1").arg(action));
    // A relative target (typed on a command line) would leave paths in the log
    // that name other places once the current folder changes, and undo could
    // neither find nor accept them. An absolute one is kept as given.
    const QString target = QDir::isAbsolutePath(given_target) ? given_target : platform::normalize_path(given_target);

    // Photos without a known category, and empty ones unless asked for, drop out silently. They
    // count neither as failures nor towards the progress total.
    QList<PhotoRecord> taken;
    for (const PhotoRecord &r : records) {
        if (!r.category || !ALL_CATS.contains(*r.category))
            continue;
        if (*r.category == CAT_EMPTY && !include_empty)
            continue;
        taken << r;
    }
    const int total = int(taken.size());
    QStringList paths;
    for (const PhotoRecord &r : taken)
        paths << r.path;
    // Taken from the photos that will be placed, so a skipped one in a distant folder does not
    // lengthen the paths in the archive.
    const QString root = common_root(paths);

    const QString logs = resolved_dir(log_folder);
    const QString archive_root = join_path(target, ARCHIVE_ROOT_NAME);
    // These have to be read before acquire(), which creates the folders. Later they tell which
    // folders this run made and may remove again.
    const bool target_existed = platform::PathInfo(target).is_dir();
    const bool root_existed = platform::PathInfo(archive_root).is_dir();
    // Held in an optional so that the locks can be released before the end of the function, when
    // empty folders are to be removed.
    std::optional<RunLocks> locks(std::in_place);
    locks->acquire(logs);
    locks->acquire(archive_root);
    // Under the lock no other run can be working here, so temporaries found now belong to runs
    // that have ended.
    remove_leftover_temporaries(archive_root);

    ArchiveSummary summary;
    ArchiveLog log;
    log.action = action;
    log.target_root = target;
    log.include_empty = include_empty;
    log.time = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    Journal journal;
    journal.create(logs, log);
    fault_point("journal-created");

    for (int i = 0; i < total; ++i) {
        if (cancel && cancel())
            break;
        const PhotoRecord &r = taken[i];
        bool journal_failed = false;
        try {
            const QString wanted = build_dest(target, *r.category, r.path, root);
            make_dirs(parent_dir(wanted));
            // Runs once the destination is known and before the file is placed. The flag tells a
            // journal failure from other SorterErrors, such as a folder that could not be made,
            // and rethrowing stops the placement.
            const BeforePlaceFn intent = [&](const QString &dst) {
                try {
                    journal.pending(r.path, dst, *r.category);
                } catch (const SorterError &) {
                    journal_failed = true;
                    throw;
                }
            };
            const PlacedFile placed = action == ACTION_MOVE ? move_exclusive(r.path, wanted, true, intent)
                                                            : copy_exclusive(r.path, wanted, true, intent);
            ArchiveLogEntry entry(r.path, placed.path, *r.category, action);
            entry.size = placed.size;
            entry.mtime_ms = placed.mtime_ms;
            entry.sha256 = placed.sha256;
            // Added before the journal line is written. Should done() fail, the file is already in
            // place and still reaches the final logs.
            log.entries << entry;
            ++summary.ok;
            // Set in advance, so that a throw from done() is reported as a log failure and stops
            // the run; cleared once the line is on disk.
            journal_failed = true;
            journal.done(entry);
            journal_failed = false;
            fault_point("journal-done");
        } catch (const PlacementError &e) {
            summary.fail << QStringLiteral("%1 :: %2").arg(r.path, e.text());
        } catch (const SorterError &e) {
            summary.fail << QStringLiteral("%1 :: %2").arg(journal_failed ? QStringLiteral("log") : r.path, e.text());
        }
        if (progress)
            progress(i + 1, total, file_name_of(r.path));
        // Without a record of the next action it could not be undone.
        if (journal_failed)
            break;
    }
    summary.moved = int(log.entries.size());
    // The file is about to be removed or replaced, which Windows refuses while it is open.
    journal.close();

    if (log.entries.isEmpty()) {
        // Nothing to undo: a log would only take the undo slot, and folders made
        // for the run would be left empty.
        QFile::remove(journal.path());
        // The archive folder holds a lock file of its own, so the locks have to go before the
        // folder can be empty.
        locks.reset();
        // The archive folder lies inside the target, so it goes first. Folders that existed before
        // the run are left alone.
        if (!root_existed)
            platform::remove_dir(archive_root);
        if (!target_existed)
            platform::remove_dir(target);
        return summary;
    }
    try {
        write_logs(journal.stem(), log, false);
        // Set only after both files are written, so after a failure the summary names no logs.
        summary.log_json = journal.stem() + QLatin1String(".json");
        summary.log_csv = journal.stem() + QLatin1String(".csv");
        rewrite_journal(journal.stem(), log);
    } catch (const SorterError &e) {
        // The journal stays: undo and the next start can still act on it.
        summary.fail << QStringLiteral("log :: %1").arg(e.text());
        // A JSON file alone would mark the run as finished. Removing it when the CSV is missing
        // makes the journal count as unfinished again, and finish_run() can then write both.
        if (!QFileInfo::exists(journal.stem() + QLatin1String(".csv")))
            QFile::remove(journal.stem() + QLatin1String(".json"));
    }
    return summary;
}

// Lists journals of runs that were cut off. An empty list can also mean that a run holds the
// folder right now. The entry counts already include pending actions settled from the disk.
QList<UnfinishedRun> find_unfinished_runs(const QString &log_folder)
{
    QList<UnfinishedRun> out;
    const QDir dir(resolved_dir(log_folder));
    // While a run holds the folder its journal is live, not abandoned.
    QLockFile probe(join_path(dir.path(), LOCK_NAME));
    probe.setStaleLockTime(0);
    // Does not wait. When it succeeds, the probe keeps the lock until this function returns, so no
    // run can begin while the journals are read.
    if (dir.exists() && !probe.tryLock(0))
        return out;
    const QFileInfoList entries =
        dir.entryInfoList({QStringLiteral("archive_*") + JOURNAL_EXT}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo &fi : entries) {
        if (!is_unfinished_journal(fi.filePath()))
            continue;
        const JournalRead j = read_journal(fi.filePath());
        out << UnfinishedRun{QDir::toNativeSeparators(fi.filePath()), j.log.action, j.log.target_root,
                             int(j.log.entries.size())};
    }
    return out;
}

// Gives an abandoned run its JSON and CSV logs, so that it can be undone like any other. Returns
// the JSON path, or an empty string when the run was finished meanwhile or had placed nothing.
// Throws when the folder is locked or the journal has no head line.
QString finish_run(const QString &journal_path)
{
    const QString logs = QFileInfo(journal_path).absolutePath();
    RunLocks locks;
    locks.acquire(logs);
    // Its own run may have finished it while we waited for the lock.
    if (!QFileInfo::exists(journal_path) || !is_unfinished_journal(journal_path))
        return QString();
    const JournalRead j = read_journal(journal_path);
    if (!j.valid)
        throw SorterError(QStringLiteral("%1 :: not a journal").arg(journal_path));
    const QString stem = stem_of(journal_path);
    // With nothing placed there is nothing to undo, and the journal would only be offered again at
    // the next search.
    if (j.log.entries.isEmpty()) {
        QFile::remove(journal_path);
        return QString();
    }
    // The logs come before the closing line in the journal. The other way round, a failure between
    // the two would leave a run marked as finished that has no logs.
    write_logs(stem, j.log, false);
    rewrite_journal(stem, j.log);
    return stem + QLatin1String(".json");
}

// The path may be that of a JSON log or of an unfinished journal; read_run() takes both.
std::optional<QString> find_latest_log(const QString &log_folder)
{
    const QString path = newest_run(resolved_dir(log_folder));
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

// A log that cannot be read gives 0, the same as one without entries.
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

// Reverts entry by entry: moved files go back to their source, copies are deleted. A refused or
// failed entry does not stop the others and stays on record. A log that cannot be read throws
// before any file has been touched.
UndoSummary undo_latest(const QString &log_folder, const ProgressFn &progress)
{
    UndoSummary summary;
    const QString logs = resolved_dir(log_folder);
    RunLocks locks;
    locks.acquire(logs);
    // Chosen after the lock is held, so no run can add or change a log between the choice and the
    // undo.
    const QString log_path = newest_run(logs);
    if (log_path.isEmpty()) {
        summary.failed << QStringLiteral("no-log");
        return summary;
    }
    const ArchiveLog log = read_run(log_path);
    const QString archive_root = join_path(log.target_root, ARCHIVE_ROOT_NAME);
    // acquire() creates the folder it locks, so a missing archive is not locked but left missing.
    // Its entries then fail one by one in the checks below.
    if (QDir::isAbsolutePath(log.target_root) && platform::PathInfo(archive_root).is_dir()) {
        locks.acquire(archive_root);
        remove_leftover_temporaries(archive_root);
    }

    // Keeps the head of the log and gathers the entries that could not be undone.
    ArchiveLog remaining = log;
    remaining.entries.clear();
    const int total = int(log.entries.size());
    for (int i = 0; i < total; ++i) {
        const ArchiveLogEntry &e = log.entries[i];
        try {
            if (!inside_archive(e.dst, log.target_root))
                throw SorterError(QStringLiteral("refused: not inside the archive folder of this log"));
            // The entry's own action decides, not that of the log: a move cut off before its
            // source was deleted is recorded as a copy.
            if (e.action == ACTION_MOVE) {
                if (!tail_matches(e, log.target_root) || e.src.isEmpty() || !QDir::isAbsolutePath(e.src))
                    throw SorterError(QStringLiteral("refused: the archived path does not match its source"));
                if (!platform::PathInfo(e.dst).is_file()) {
                    // An undo that was cut off may already have brought it back.
                    const platform::PathInfo src(e.src);
                    // Only a recorded size and time can show that the file at the source is the
                    // one archived. Without them the entry fails as gone.
                    if (e.size >= 0 && src.is_file() && src.size() == e.size && src.mtime_ms() == e.mtime_ms) {
                        summary.restored << e.src;
                        ++summary.reverted;
                        // The continue skips the progress call at the end of the loop, so it is
                        // made here.
                        if (progress)
                            progress(i + 1, total, file_name_of(e.dst));
                        continue;
                    }
                    throw SorterError(QStringLiteral("the archived file is gone"));
                }
                make_dirs(parent_dir(e.src));
                // A new photo under the original name stays; ours comes back beside it.
                const PlacedFile back = move_exclusive(e.dst, e.src, true);
                summary.restored << back.path;
                ++summary.reverted;
            } else {
                // A copy that is already gone counts as reverted, so an undo that was cut off can
                // simply be run again.
                if (path_taken(e.dst)) {
                    check_copy_deletable(e);
                    QString err;
                    if (!platform::remove_file(e.dst, &err))
                        throw SorterError(err);
                }
                ++summary.reverted;
            }
        } catch (const SorterError &err) {
            summary.failed << QStringLiteral("%1 :: %2").arg(e.dst, err.text());
            remaining.entries << e;
        } catch (const PlacementError &err) {
            summary.failed << QStringLiteral("%1 :: %2").arg(e.dst, err.text());
            remaining.entries << e;
        }
        if (progress)
            progress(i + 1, total, file_name_of(e.dst));
        fault_point("undo-entry");
    }

    const QString stem = stem_of(log_path);
    // For an unfinished run only the journal exists, and the failed removals are ignored. The JSON
    // goes first: if the process ends here, a journal with its closing line is not taken for a
    // run.
    if (remaining.entries.isEmpty()) {
        QFile::remove(stem + QLatin1String(".json"));
        QFile::remove(stem + QLatin1String(".csv"));
        QFile::remove(stem + JOURNAL_EXT);
    } else {
        // What could not be undone stays on record for the next attempt.
        write_logs(stem, remaining, true);
        // The JSON carries no size, time or hash, so the journal has to keep them for the checks
        // of the next attempt.
        rewrite_journal(stem, remaining);
    }
    summary.remaining = int(remaining.entries.size());
    return summary;
}

// An existing file at the path is replaced only by a successful commit. If writing throws,
// QSaveFile discards its temporary and the old file remains.
QString export_csv(const QList<PhotoRecord> &records, const QString &out_path)
{
    QSaveFile f(out_path);
    if (!f.open(QIODevice::WriteOnly))
        throw SorterError(f.errorString());
    write_results_csv(f, records);
    if (!f.commit())
        throw SorterError(f.errorString());
    return out_path;
}

// Writes the four main fields of an entry. Size, time and hash are left out and live in the
// journal alone. Strings go through json_string(), which keeps names that have no UTF-8 form
// intact.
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
            // JSON allows no comma after the last element, so it is written only while another
            // entry follows.
            b += QByteArray("  }") + (i + 1 < log.entries.size() ? "," : "") + EOL;
        }
        b += " ]" + EOL;
    }
    b += '}';
    write_all(out, b);
}

// Holds the same entries as the JSON log but not the head of the run, and it is not read back for
// an undo.
void write_log_csv(QIODevice &out, const ArchiveLog &log)
{
    QByteArray b = CSV_BOM;
    b += csv_row({QStringLiteral("source"), QStringLiteral("destination"), QStringLiteral("category"),
                  QStringLiteral("action")});
    for (const ArchiveLogEntry &e : log.entries)
        b += csv_row({e.src, e.dst, e.category, e.action});
    write_all(out, b);
}

void write_results_csv(QIODevice &out, const QList<PhotoRecord> &records)
{
    QByteArray b = CSV_BOM;
    b += csv_row({QStringLiteral("file"), QStringLiteral("category"), QStringLiteral("confidence"),
                  QStringLiteral("path")});
    for (const PhotoRecord &r : records) {
        // A record without a category gets an empty cell and one without a confidence gets 0.000.
        // The confidence has three decimals and a point in any locale: 0.87654 becomes 0.877.
        b += csv_row({spreadsheet_safe(file_name_of(r.path)), r.category.value_or(QString()),
                      QString::number(r.max_conf.value_or(0.0), 'f', 3), spreadsheet_safe(r.path)});
    }
    write_all(out, b);
}

}  // namespace bw
