#include "core/sorter.h"

#include "core/classifier.h"
#include "core/constants.h"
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
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStorageInfo>

namespace bw {

namespace {

#ifdef _WIN32
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseInsensitive;
const QByteArray EOL = QByteArrayLiteral("\r\n");
#else
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseSensitive;
const QByteArray EOL = QByteArrayLiteral("\n");
#endif

const QByteArray CSV_BOM = QByteArrayLiteral("\xEF\xBB\xBF");
const QByteArray CSV_EOL = QByteArrayLiteral("\r\n");
constexpr qint64 COPY_CHUNK = 1 << 20;
// Bounds the retries when another process keeps taking the names we pick.
constexpr int PLACE_ATTEMPTS = 20;

QChar sep()
{
    return QDir::separator();
}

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
    return split_path(path).constLast();
}

bool comps_equal(const QString &a, const QString &b)
{
    return a.compare(b, PATH_CASE) == 0;
}

// Also counts a dangling symbolic link, which an exclusive create would trip over.
bool path_taken(const QString &path)
{
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink();
}

QString parent_dir(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

void make_dirs(const QString &dir)
{
    if (!QDir().mkpath(dir))
        throw SorterError(QStringLiteral("Cannot create folder %1").arg(QDir::toNativeSeparators(dir)));
}

// Removes a file even when it carries the read-only attribute.
void force_remove(const QString &path)
{
    QFile f(path);
    if (!f.remove()) {
        f.setPermissions(f.permissions() | QFileDevice::WriteOwner | QFileDevice::WriteUser);
        f.remove();
    }
}

class VolumeCache {
public:
    bool same(const QString &dir_a, const QString &dir_b)
    {
        const QString a = volume_of(dir_a);
        return !a.isEmpty() && a == volume_of(dir_b);
    }

private:
    QString volume_of(const QString &dir)
    {
        auto it = m_cache.constFind(dir);
        if (it != m_cache.constEnd())
            return *it;
        const QStorageInfo info(dir);
        const QString key = info.isValid() ? info.rootPath() + QLatin1Char('\n') + QString::fromUtf8(info.device())
                                           : QString();
        m_cache.insert(dir, key);
        return key;
    }
    QHash<QString, QString> m_cache;
};

// Copies src into a hidden temporary beside wanted, then renames it into place under
// a name that must not exist. Content, modification/access time and permissions
// travel; the size is checked before the file appears under its real name. With
// pick_free the first free variant of wanted is taken (again, when another
// process takes it meanwhile); without it a taken name fails. Returns the final path.
QString copy_exclusive(const QString &src, const QString &wanted, bool pick_free)
{
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly))
        throw SorterError(in.errorString());
    const QFileInfo src_info(src);
    const qint64 expected = in.size();

    const QString dir = parent_dir(wanted);
    QString tmp_path;
    QFile out;
    for (int i = 0; i < PLACE_ATTEMPTS; ++i) {
        // Short on purpose: a long photo name must not make the temporary too long.
        tmp_path = join_path(QDir::toNativeSeparators(dir),
                             QStringLiteral(".bw-%1.part")
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        out.setFileName(tmp_path);
        if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        if (!path_taken(tmp_path))
            throw SorterError(out.errorString());
    }
    if (!out.isOpen())
        throw SorterError(out.errorString());

    struct TempGuard {
        QFile &file;
        bool keep = false;
        ~TempGuard()
        {
            if (keep)
                return;
            // Windows refuses to delete a file that is still open (Qt opens files
            // without FILE_SHARE_DELETE), which would leave the partial copy behind.
            file.close();
            force_remove(file.fileName());
        }
    } guard{out};

    QByteArray buf;
    qint64 copied = 0;
    while (true) {
        buf = in.read(COPY_CHUNK);
        if (buf.isEmpty()) {
            if (in.error() != QFileDevice::NoError)
                throw SorterError(in.errorString());
            break;
        }
        if (out.write(buf) != buf.size())
            throw SorterError(out.errorString());
        copied += buf.size();
    }
    if (!out.flush())
        throw SorterError(out.errorString());
    // Times are set after the last write, which would otherwise reset them.
    // File systems that cannot keep them (or the permissions) still get the content.
    out.setFileTime(src_info.lastModified(), QFileDevice::FileModificationTime);
    out.setFileTime(src_info.lastRead(), QFileDevice::FileAccessTime);
    out.close();
    if (out.error() != QFileDevice::NoError)
        throw SorterError(out.errorString());
    in.close();
    if (copied != expected || QFileInfo(tmp_path).size() != expected)
        throw SorterError(QStringLiteral("Copy incomplete: %1 of %2 bytes").arg(copied).arg(expected));
    QFile::setPermissions(tmp_path, src_info.permissions());

    QString target = pick_free ? unique_path(wanted) : wanted;
    for (int i = 0; i < PLACE_ATTEMPTS; ++i) {
        QFile tmp(tmp_path);
        // Never replaces: QFile::rename refuses an existing name, and the rename
        // underneath is exclusive (RENAME_NOREPLACE / link on Linux, MoveFileEx
        // without REPLACE_EXISTING on Windows).
        if (tmp.rename(target)) {
            guard.keep = true;
            return target;
        }
        if (!pick_free || !path_taken(target))
            throw SorterError(tmp.errorString());
        target = unique_path(wanted);
    }
    throw SorterError(QStringLiteral("No free name for %1").arg(wanted));
}

// Moves src to wanted without ever replacing a file: a rename on one volume, else a
// verified copy followed by deleting the source. Returns the final path.
QString move_exclusive(const QString &src, const QString &wanted, bool pick_free, VolumeCache &volumes)
{
    const QFileInfo src_info(src);
    if (!src_info.exists())
        throw SorterError(QStringLiteral("No such file or directory"));
    const qint64 size = src_info.size();
    const QDateTime mtime = src_info.lastModified();

    if (volumes.same(src_info.absolutePath(), parent_dir(wanted))) {
        QString target = pick_free ? unique_path(wanted) : wanted;
        for (int i = 0; i < PLACE_ATTEMPTS; ++i) {
            QFile f(src);
            if (f.rename(target)) {
                // QFile::rename falls back to copying when the volumes differ
                // after all; keep the photo's time in that case too.
                if (QFileInfo(target).lastModified() != mtime) {
                    QFile t(target);
                    if (t.open(QIODevice::ReadWrite))
                        t.setFileTime(mtime, QFileDevice::FileModificationTime);
                }
                return target;
            }
            if (!pick_free || !path_taken(target) || !path_taken(src))
                throw SorterError(f.errorString());
            target = unique_path(wanted);
        }
        throw SorterError(QStringLiteral("No free name for %1").arg(wanted));
    }

    const QString placed = copy_exclusive(src, wanted, pick_free);
    if (QFileInfo(placed).size() != size) {
        force_remove(placed);
        throw SorterError(QStringLiteral("Copy incomplete"));
    }
    QFile s(src);
    if (!s.remove()) {
        const QString err = s.errorString();
        // The photo stays where it was; drop the copy so nothing is duplicated.
        force_remove(placed);
        throw SorterError(err);
    }
    return placed;
}

// Components after root, or nothing when path does not lie below root.
std::optional<QString> relative_below(const QString &path, const QString &root)
{
    QStringList root_c = split_path(root);
    while (root_c.size() > 1 && root_c.constLast().isEmpty())
        root_c.removeLast();
    const QStringList path_c = split_path(path);
    if (path_c.size() <= root_c.size())
        return std::nullopt;
    for (int i = 0; i < root_c.size(); ++i) {
        if (!comps_equal(root_c[i], path_c[i]))
            return std::nullopt;
    }
    QStringList rel;
    for (int i = root_c.size(); i < path_c.size(); ++i) {
        const QString &c = path_c[i];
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

QByteArray json_string(const QString &s)
{
    QByteArray out;
    out.reserve(s.size() + 2);
    out += '"';
    const QByteArray utf8 = s.toUtf8();
    for (char ch : utf8) {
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
    out += '"';
    return out;
}

QByteArray csv_field(const QString &s)
{
    const QByteArray utf8 = s.toUtf8();
    if (!utf8.contains(',') && !utf8.contains('"') && !utf8.contains('\r') && !utf8.contains('\n'))
        return utf8;
    QByteArray q = utf8;
    q.replace("\"", "\"\"");
    return '"' + q + '"';
}

QByteArray csv_row(const QStringList &fields)
{
    QByteArray row;
    for (int i = 0; i < fields.size(); ++i) {
        if (i)
            row += ',';
        row += csv_field(fields[i]);
    }
    return row + CSV_EOL;
}

void write_all(QIODevice &out, const QByteArray &bytes)
{
    if (out.write(bytes) != bytes.size())
        throw SorterError(out.errorString());
}

// Writes bytes to a new file at path through a temporary in the same folder, so
// the file never exists half-written and an existing one is never replaced.
void write_new_file(const QString &path, const QByteArray &bytes)
{
    const QString tmp_path = path + QStringLiteral(".%1.tmp").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                                  QLatin1Char('0'));
    QFile tmp(tmp_path);
    if (!tmp.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw SorterError(tmp.errorString());
    const bool written = tmp.write(bytes) == bytes.size() && tmp.flush();
    const QString write_err = tmp.errorString();
    tmp.close();
    if (!written || tmp.error() != QFileDevice::NoError) {
        QFile::remove(tmp_path);
        throw SorterError(written ? tmp.errorString() : write_err);
    }
    if (!tmp.rename(path)) {
        const QString err = tmp.errorString();
        QFile::remove(tmp_path);
        throw SorterError(err);
    }
}

QString resolved_dir(const QString &log_folder)
{
    return log_folder.isEmpty() ? log_dir() : log_folder;
}

// Undo touches only files below the log's own archive folder; a damaged or
// edited log must not be able to delete or move anything else.
bool inside_archive(const QString &path, const QString &target_root)
{
    if (target_root.isEmpty() || path.isEmpty() || !QDir::isAbsolutePath(target_root) || !QDir::isAbsolutePath(path))
        return false;
    const QString root = join_path(target_root, ARCHIVE_ROOT_NAME);
    // Rejects ".." anywhere below the root as well as paths outside it.
    if (!relative_below(path, root))
        return false;
    // Resolve links in the folders: a linked folder inside the archive must not
    // lead the deletion elsewhere.
    const QString real_root = QFileInfo(root).canonicalFilePath();
    const QString real_dir = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    if (real_root.isEmpty() || real_dir.isEmpty())
        return false;
    return real_dir.compare(real_root, PATH_CASE) == 0
           || real_dir.startsWith(real_root + QLatin1Char('/'), PATH_CASE);
}

QString entry_text(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

}  // namespace

SorterError::SorterError(const QString &text) : std::runtime_error(text.toStdString()), m_text(text) {}

QString log_dir()
{
    return join_path(user_data_dir(), QStringLiteral("logs"));
}

QString common_root(const QStringList &paths)
{
    if (paths.isEmpty())
        return QString();
    QStringList prefix = split_path(paths.first());
    prefix.removeLast();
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
    if (rel.isEmpty())
        rel = file_name_of(src);
    return join_path(join_path(join_path(target, ARCHIVE_ROOT_NAME), *folder), rel);
}

QString unique_path(const QString &path)
{
    if (!path_taken(path))
        return path;
    const QString name = file_name_of(path);
    const QString head = path.left(path.size() - name.size());
    int lead = 0;
    while (lead < name.size() && name[lead] == QLatin1Char('.'))
        ++lead;
    // Leading dots belong to the stem: ".hidden" has no extension.
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    const QString stem = dot >= lead ? name.left(dot) : name;
    const QString ext = name.mid(stem.size());
    for (qint64 n = 1;; ++n) {
        // Built by concatenation: chained arg() would expand "%1" inside a file name.
        const QString candidate =
            head + stem + QLatin1Char('_') + QString::number(n).rightJustified(3, QLatin1Char('0')) + ext;
        if (!path_taken(candidate))
            return candidate;
    }
}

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
    const QString root = common_root(paths);

    const QString logs = resolved_dir(log_folder);
    make_dirs(logs);

    ArchiveSummary summary;
    ArchiveLog log;
    log.action = action;
    log.target_root = target;
    log.include_empty = include_empty;
    VolumeCache volumes;

    for (int i = 0; i < total; ++i) {
        if (cancel && cancel())
            break;
        const PhotoRecord &r = taken[i];
        try {
            const QString wanted = build_dest(target, *r.category, r.path, root);
            make_dirs(parent_dir(wanted));
            const QString dst = action == ACTION_MOVE
                                    ? move_exclusive(r.path, wanted, true, volumes)
                                    : copy_exclusive(r.path, wanted, true);
            log.entries << ArchiveLogEntry{r.path, dst, *r.category, action};
            ++summary.ok;
        } catch (const std::exception &e) {
            const auto *se = dynamic_cast<const SorterError *>(&e);
            summary.fail << QStringLiteral("%1 :: %2").arg(r.path, se ? se->text() : QString::fromUtf8(e.what()));
        }
        if (progress)
            progress(i + 1, total, file_name_of(r.path));
    }
    summary.moved = int(log.entries.size());

    log.time = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    // Two runs may end within one second: never replace an earlier pair.
    QString stem = join_path(logs, QStringLiteral("archive_") + log.time);
    for (int n = 1; path_taken(stem + QLatin1String(".json")) || path_taken(stem + QLatin1String(".csv")); ++n)
        stem = join_path(logs, QStringLiteral("archive_%1_%2").arg(log.time).arg(n, 3, 10, QLatin1Char('0')));
    summary.log_json = stem + QLatin1String(".json");
    summary.log_csv = stem + QLatin1String(".csv");

    try {
        QBuffer json;
        json.open(QIODevice::WriteOnly);
        write_log_json(json, log);
        write_new_file(summary.log_json, json.data());
        QBuffer csv;
        csv.open(QIODevice::WriteOnly);
        write_log_csv(csv, log);
        write_new_file(summary.log_csv, csv.data());
    } catch (const SorterError &e) {
        summary.fail << QStringLiteral("log :: %1").arg(e.text());
    }
    return summary;
}

std::optional<QString> find_latest_log(const QString &log_folder)
{
    const QDir dir(resolved_dir(log_folder));
    if (!dir.exists())
        return std::nullopt;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    std::optional<QFileInfo> best;
    for (const QFileInfo &fi : entries) {
        const QString name = fi.fileName();
        if (!name.startsWith(QLatin1String("archive_"), Qt::CaseSensitive)
            || !name.endsWith(QLatin1String(".json"), Qt::CaseSensitive))
            continue;
        // Names carry the time, so on equal modification times the later name
        // is the later run.
        if (!best || fi.lastModified() >= best->lastModified())
            best = fi;
    }
    if (!best)
        return std::nullopt;
    return QDir::toNativeSeparators(best->filePath());
}

int count_log_entries(const QString &log_path)
{
    QFile f(log_path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    if (!doc.isObject())
        return 0;
    const QJsonValue entries = doc.object().value(QLatin1String("entries"));
    return entries.isArray() ? int(entries.toArray().size()) : 0;
}

UndoSummary undo_latest(const QString &log_folder, const ProgressFn &progress)
{
    UndoSummary summary;
    const std::optional<QString> log_path = find_latest_log(log_folder);
    if (!log_path) {
        summary.failed << QStringLiteral("no-log");
        return summary;
    }

    QFile f(*log_path);
    if (!f.open(QIODevice::ReadOnly))
        throw SorterError(QStringLiteral("%1 :: %2").arg(*log_path, f.errorString()));
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    f.close();
    if (perr.error != QJsonParseError::NoError)
        throw SorterError(QStringLiteral("%1 :: %2").arg(*log_path, perr.errorString()));
    if (!doc.isObject())
        throw SorterError(QStringLiteral("%1 :: not a log object").arg(*log_path));

    const QJsonObject obj = doc.object();
    const QJsonValue action_v = obj.value(QLatin1String("action"));
    const QString action = action_v.isUndefined() ? ACTION_COPY : action_v.toString();
    const QString target_root = entry_text(obj, QStringLiteral("target_root"));
    const QJsonArray entries = obj.value(QLatin1String("entries")).toArray();
    const int total = int(entries.size());
    VolumeCache volumes;

    for (int i = 0; i < total; ++i) {
        if (!entries[i].isObject())
            throw SorterError(QStringLiteral("%1 :: entry %2 is not an object").arg(*log_path, QString::number(i + 1)));
        const QJsonObject e = entries[i].toObject();
        const QString src = entry_text(e, QStringLiteral("src"));
        const QString dst = entry_text(e, QStringLiteral("dst"));
        try {
            if (action == ACTION_MOVE) {
                if (!dst.isEmpty() && !src.isEmpty() && QFileInfo::exists(dst) && !path_taken(src)) {
                    if (!inside_archive(dst, target_root))
                        throw SorterError(QStringLiteral("refused: not inside the archive folder of this log"));
                    make_dirs(parent_dir(src));
                    move_exclusive(dst, src, false, volumes);
                    ++summary.reverted;
                }
            } else if (!dst.isEmpty() && QFileInfo::exists(dst)) {
                if (!inside_archive(dst, target_root))
                    throw SorterError(QStringLiteral("refused: not inside the archive folder of this log"));
                // Deleting the copy is only safe while the original is still there.
                const QFileInfo src_info(src);
                if (src.isEmpty() || !src_info.isFile())
                    throw SorterError(QStringLiteral("kept: the original is gone"));
                if (src_info.size() != QFileInfo(dst).size())
                    throw SorterError(QStringLiteral("kept: differs from the original"));
                QFile d(dst);
                if (!d.remove())
                    throw SorterError(d.errorString());
                ++summary.reverted;
            }
        } catch (const SorterError &err) {
            summary.failed << QStringLiteral("%1 :: %2").arg(dst, err.text());
        }
        if (progress)
            progress(i + 1, total, file_name_of(dst));
    }

    if (QFile::remove(*log_path)) {
        QString csv = *log_path;
        csv.chop(5);
        csv += QLatin1String(".csv");
        if (QFileInfo::exists(csv))
            QFile::remove(csv);
    }
    return summary;
}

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
            b += QByteArray("  }") + (i + 1 < log.entries.size() ? "," : "") + EOL;
        }
        b += " ]" + EOL;
    }
    b += '}';
    write_all(out, b);
}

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
        b += csv_row({file_name_of(r.path), r.category.value_or(QString()),
                      QString::number(r.max_conf.value_or(0.0), 'f', 3), r.path});
    }
    write_all(out, b);
}

}  // namespace bw
