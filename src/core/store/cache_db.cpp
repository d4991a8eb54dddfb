#include "core/store/cache_db.h"

#include "platform/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sqlite3.h>

#include <cmath>
#include <string>

namespace bw {

namespace {

constexpr double MTIME_TOLERANCE = 1e-6;
// Another process holding a write lock must not stall every photo for long:
// after this wait the run goes on without caching.
constexpr int BUSY_TIMEOUT_MS = 2000;

const char *const SQL_BEGIN = "BEGIN IMMEDIATE";
const char *const SQL_COMMIT = "COMMIT";

bool is_damage(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

QByteArray sqlite_name(const QString &path)
{
    // SQLite takes UTF-8 names on Windows, not the ANSI code page.
    return platform::c_library_path(QDir::toNativeSeparators(path));
}

// "ok", or what PRAGMA quick_check found first; SQLITE_CORRUPT for the latter.
int check_every_page(sqlite3 *h)
{
    QByteArray verdict;
    const int rc = sqlite3_exec(
        h, "PRAGMA quick_check(1)",
        [](void *out, int, char **values, char **) {
            *static_cast<QByteArray *>(out) = values[0] ? QByteArray(values[0]) : QByteArray();
            return 0;
        },
        &verdict, nullptr);
    return rc == SQLITE_OK && verdict != "ok" ? SQLITE_CORRUPT : rc;
}

int exec(sqlite3 *h, const char *sql)
{
    return sqlite3_exec(h, sql, nullptr, nullptr, nullptr);
}

int user_version(sqlite3 *h, int *version)
{
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            *version = sqlite3_column_int(s, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    return rc;
}

// How the file's layout stands to the program's.
enum class Fit {
    Current,     // this program's layout, or an older one brought up to it
    Newer,       // a later version's that this program can read
    Unreadable,  // a later version's without what this program reads
};

// Opens the file and brings its layout up to date, or opens a later
// version's file read-only. Returns the SQLite result code of the first
// failing step (SQLITE_OK on success) and leaves *db open only on success.
int try_open(const QString &path, const DbLayout &layout, bool check_pages, sqlite3 **db, QString *error, Fit *fit)
{
    *db = nullptr;
    *fit = Fit::Current;
    sqlite3 *h = nullptr;
    int rc = sqlite3_open_v2(sqlite_name(path).constData(), &h,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    int version = 0;
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(h, 1);
        sqlite3_busy_timeout(h, BUSY_TIMEOUT_MS);
        rc = user_version(h, &version);
    }
    if (rc == SQLITE_OK && version > layout.version) {
        // Not a byte of a later version's file changes, its journal mode included.
        *fit = Fit::Newer;
        rc = exec(h, "PRAGMA query_only=1");
    } else if (rc == SQLITE_OK) {
        // The answer is not examined: where WAL is refused the old mode stays.
        rc = exec(h, "PRAGMA journal_mode=WAL");
        // The cache can be rebuilt, so a power cut losing the last commits is acceptable.
        if (rc == SQLITE_OK)
            rc = exec(h, "PRAGMA synchronous=NORMAL");
        if (rc == SQLITE_OK)
            rc = layout.update(h, version);
    }
    // Reads a page of every table too: a file damaged beyond its first page
    // only shows it when its pages are read.
    if (rc == SQLITE_OK) {
        rc = layout.readable(h);
        if (*fit == Fit::Newer && (rc & 0xff) == SQLITE_ERROR)
            *fit = Fit::Unreadable;
    }
    if (rc == SQLITE_OK && check_pages)
        rc = check_every_page(h);
    if (rc != SQLITE_OK) {
        *error = h ? QString::fromUtf8(sqlite3_errmsg(h)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(h);
        return rc;
    }
    *db = h;
    return SQLITE_OK;
}

// Moves a database (and its journal files) aside under a new name, "{path}{tag}{stamp}";
// never deletes anything. Returns the new name, or empty when it failed.
QString set_aside(const QString &path, const QString &tag)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + tag + stamp;
    for (int n = 2; QFileInfo::exists(target) || QFileInfo::exists(target + QStringLiteral("-wal")); ++n)
        target = path + tag + stamp + QLatin1Char('-') + QString::number(n);
    if (!QFile::rename(path, target))
        return QString();
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const QString side = path + QLatin1String(suffix);
        if (QFileInfo::exists(side))
            QFile::rename(side, target + QLatin1String(suffix));
    }
    return target;
}

// A non-empty file without SQLite's header. Checked before SQLite opens it,
// because SQLite would treat a "-wal" file beside it as its own and delete it.
bool lacks_sqlite_header(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() == 0)
        return false;
    return f.read(16) != QByteArray("SQLite format 3", 16);
}

}  // namespace

CacheDb::CacheDb(const QString &path, qint64 inline_check_bytes, const DbLayout &layout)
    : m_path(path), m_layout(layout), m_inline_check_bytes(inline_check_bytes)
{
    open_database();
}

CacheDb::~CacheDb()
{
    close();
}

void CacheDb::open_database()
{
    if (lacks_sqlite_header(m_path))
        set_aside_as(DbNotice::Kind::SetAsideDamaged);
    // Checking every page reads the whole file (about 1.2 s for 20,000
    // thumbnails) and the window opens the cache before it is shown: a large
    // file is checked on a second connection instead, and damage found there
    // heals at the next call, as damage met by a call does.
    const bool check_pages = QFileInfo(m_path).size() <= m_inline_check_bytes;
    QString error;
    Fit fit = Fit::Current;
    int rc = try_open(m_path, m_layout, check_pages, &m_db, &error, &fit);
    const bool unusable = is_damage(rc) || fit == Fit::Unreadable;
    if (rc != SQLITE_OK && unusable && m_recovered_from.isEmpty() && QFileInfo(m_path).isFile()) {
        set_aside_as(fit == Fit::Unreadable ? DbNotice::Kind::SetAsideNewer : DbNotice::Kind::SetAsideDamaged);
        if (!m_recovered_from.isEmpty())
            rc = try_open(m_path, m_layout, check_pages, &m_db, &error, &fit);
    }
    if (rc != SQLITE_OK)
        throw CacheError(QStringLiteral("cannot open cache database %1: %2").arg(m_path, error));
    m_read_only = fit == Fit::Newer;
    if (m_read_only)
        m_notices.append(DbNotice{DbNotice::Kind::ReadOnlyNewer, m_path, QString()});
    if (!check_pages) {
        m_page_check.reset(QThread::create([this] { check_pages_aside(); }));
        m_page_check->start();
    }
}

bool CacheDb::set_aside_as(DbNotice::Kind kind)
{
    const bool newer = kind == DbNotice::Kind::SetAsideNewer;
    const QString aside = set_aside(m_path, newer ? QStringLiteral(".newer-") : QStringLiteral(".damaged-"));
    if (aside.isEmpty())
        return false;
    m_recovered_from = aside;
    m_notices.append(DbNotice{kind, m_path, aside});
    return true;
}

QList<DbNotice> CacheDb::take_notices()
{
    QMutexLocker lock(&m_mutex);
    return std::exchange(m_notices, {});
}

void CacheDb::check_pages_aside()
{
    sqlite3 *h = nullptr;
    {
        QMutexLocker check_lock(&m_check_mutex);
        if (m_check_stopped)
            return;
        if (sqlite3_open_v2(sqlite_name(m_path).constData(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(h);
            return;
        }
        m_check_db = h;
    }
    const int rc = check_every_page(h);
    const bool damaged = rc == SQLITE_CORRUPT || is_damage(sqlite3_extended_errcode(h));
    {
        QMutexLocker check_lock(&m_check_mutex);
        m_check_db = nullptr;
        sqlite3_close_v2(h);
    }
    if (damaged)
        m_damage_found.store(true);
}

void CacheDb::wait_for_page_check()
{
    if (m_page_check)
        m_page_check->wait();
}

void CacheDb::stop_page_check()
{
    {
        QMutexLocker check_lock(&m_check_mutex);
        m_check_stopped = true;
        if (m_check_db)
            sqlite3_interrupt(m_check_db);
    }
    wait_for_page_check();
}

void CacheDb::enter()
{
    if (m_db && m_damage_found.exchange(false))
        heal();
    require_open();
}

void CacheDb::require_open() const
{
    if (!m_db)
        throw CacheError(QStringLiteral("the cache is closed"));
}

void CacheDb::require_writable() const
{
    if (m_read_only)
        throw CacheError(QStringLiteral("%1 was written by a later version of the program; this one only reads it")
                             .arg(QDir::toNativeSeparators(m_path)));
}

CacheDb::BusyWait::BusyWait(CacheDb &db) : m_db(db), m_short(db.m_writes_paused.load())
{
    if (m_short)
        sqlite3_busy_timeout(m_db.m_db, 0);
}

CacheDb::BusyWait::~BusyWait()
{
    // A heal meanwhile opened a new connection, which has its own timeout already.
    if (m_short && m_db.m_db)
        sqlite3_busy_timeout(m_db.m_db, BUSY_TIMEOUT_MS);
}

void CacheDb::fail(const char *what)
{
    fail_with(sqlite3_extended_errcode(m_db), QString::fromUtf8(sqlite3_errmsg(m_db)), what);
}

void CacheDb::fail_with(int rc, const QString &message, const char *what)
{
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
        m_writes_paused.store(true);
    if (is_damage(rc))
        heal();
    throw CacheError(QStringLiteral("%1: %2").arg(QLatin1String(what), message));
}

void CacheDb::drop_connection()
{
    ++m_generation;
    m_in_batch_tx = false;  // closing the connection drops it
    for (sqlite3_stmt *st : std::as_const(m_statements))
        sqlite3_finalize(st);
    m_statements.clear();
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Damage found after opening: the file goes aside as at start-up and the run
// goes on with a fresh cache; results are lost, photos are not.
void CacheDb::heal()
{
    // The check's connection would keep the file open while it is moved aside.
    stop_page_check();
    drop_connection();
    const bool moved = set_aside_as(DbNotice::Kind::SetAsideDamaged);
    QString error;
    Fit fit = Fit::Current;
    if (!moved || try_open(m_path, m_layout, true, &m_db, &error, &fit) != SQLITE_OK)
        m_db = nullptr;  // later calls report a closed cache
    m_read_only = m_db && fit == Fit::Newer;
}

void CacheDb::begin_batch()
{
    QMutexLocker lock(&m_mutex);
    ++m_batch_depth;
}

void CacheDb::end_batch()
{
    QMutexLocker lock(&m_mutex);
    if (m_batch_depth == 0 || --m_batch_depth > 0 || !m_in_batch_tx)
        return;
    m_in_batch_tx = false;
    if (!m_db || exec(m_db, SQL_COMMIT) == SQLITE_OK)
        return;
    const int rc = sqlite3_extended_errcode(m_db);
    const QString message = QString::fromUtf8(sqlite3_errmsg(m_db));
    // A commit refused for lack of room may leave the transaction open.
    if (!sqlite3_get_autocommit(m_db))
        exec(m_db, "ROLLBACK");
    ++m_generation;
    fail_with(rc, message, "commit");
}

// True when the write has a transaction of its own.
bool CacheDb::begin_write(Statements statements)
{
    if (m_batch_depth == 0) {
        if (statements == Statements::One)
            return false;
        run(prepare(SQL_BEGIN), "begin");
        return true;
    }
    if (!m_in_batch_tx) {
        run(prepare(SQL_BEGIN), "begin");
        m_in_batch_tx = true;
        m_batch_clock.start();
    }
    return false;
}

void CacheDb::end_write(bool own, Commit commit)
{
    const bool batch_due =
        m_in_batch_tx && (commit == Commit::Now || m_batch_clock.elapsed() >= BATCH_COMMIT_MS);
    if (!own && !batch_due)
        return;
    m_in_batch_tx = false;
    run(prepare(SQL_COMMIT), "commit");
}

// A failed statement inside a batch leaves the batch going; anything else
// open is undone.
void CacheDb::abort_write(bool own)
{
    ++m_generation;
    if (m_db && (own || !m_in_batch_tx) && !sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

sqlite3_stmt *CacheDb::prepare(const char *sql)
{
    sqlite3_stmt *&slot = m_statements[sql];
    if (!slot && sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
        slot = nullptr;
        m_statements.remove(sql);
        fail("prepare");
    }
    return slot;
}

void CacheDb::run(sqlite3_stmt *statement, const char *what)
{
    // A statement left unreset would hold its read snapshot: later reads
    // would not see what other connections committed.
    const sql::Use use(statement);
    if (sqlite3_step(statement) != SQLITE_DONE)
        fail(what);
}

bool CacheDb::row(sqlite3_stmt *statement, const char *what)
{
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(what);
    return rc == SQLITE_ROW;
}

int CacheDb::changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

void CacheDb::close()
{
    stop_page_check();
    QMutexLocker lock(&m_mutex);
    if (!m_db)
        return;
    if (m_in_batch_tx)
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    drop_connection();
}

namespace sql {

Use::~Use()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

void bind_text(sqlite3_stmt *s, int i, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(s, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// Text as always, except for a name whose bytes are not UTF-8: text would
// turn them into U+FFFD and two such names into one key, so its native bytes
// go in as a BLOB (which never equals any TEXT key).
void bind_path(sqlite3_stmt *s, int i, const QString &path)
{
    if (!platform::has_escaped_bytes(path)) {
        bind_text(s, i, path);
        return;
    }
    const QByteArray bytes = platform::native_path(path);
    sqlite3_bind_blob(s, i, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

QString column_text(sqlite3_stmt *s, int i)
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
    if (!p)
        return QString();
    return QString::fromUtf8(p, sqlite3_column_bytes(s, i));
}

QByteArray column_bytes(sqlite3_stmt *s, int i)
{
    const auto *p = static_cast<const char *>(sqlite3_column_blob(s, i));
    return p ? QByteArray(p, sqlite3_column_bytes(s, i)) : QByteArray();
}

bool same_file(sqlite3_stmt *s, int i, const PhotoKey &photo)
{
    return sqlite3_column_int64(s, i) == photo.size &&
           std::fabs(sqlite3_column_double(s, i + 1) - photo.mtime) <= MTIME_TOLERANCE;
}

double now_seconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

}  // namespace sql

}  // namespace bw
