/*
 * Keeps sorting results, thumbnails, photo metadata and named values in one SQLite file, behind
 * one connection and one lock. The data calls lock m_mutex, heal damage reported by the page
 * check, make sure the database is open, and run cached statements through StmtUse. Writes framed
 * by write_begin and write_end join a timed transaction while a batch is open. Errors passed to
 * fail throw CacheError; damage first has the file moved aside and a fresh one started. Large
 * files have their pages checked on a separate thread, which only raises a flag for the next call.
 */
#include "core/thumbcache.h"

#include "core/constants.h"
#include "core/text_formats.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <sqlite3.h>

#include <cmath>

namespace bw {

// Must stand before CACHE_DB, which is built from it: within a file such objects are initialised
// from top to bottom.
const QString CACHE_DIR = user_data_dir();
const QString CACHE_DB = join_path(CACHE_DIR, QStringLiteral("cache.db"));

namespace {

// A double near 1.7e9 has steps of about 2.4e-7, so this lets an mtime differ by some four steps
// of rounding and still count as the same.
constexpr double MTIME_TOLERANCE = 1e-6;
// Another process holding a write lock must not stall every photo for long:
// after this wait the run goes on without caching.
constexpr int BUSY_TIMEOUT_MS = 2000;

const char *const SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS results ("
    "path TEXT PRIMARY KEY, size INTEGER, mtime REAL, category TEXT, max_conf REAL, "
    "detections TEXT, scanned_at REAL, manual INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS thumbs (path TEXT PRIMARY KEY, mtime REAL, blob BLOB, touched REAL);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"
    // Caches from before this table gain it here and fill it as photos are met again.
    "CREATE TABLE IF NOT EXISTS photo_meta ("
    "path TEXT PRIMARY KEY, size INTEGER, mtime REAL, taken TEXT, utc_offset INTEGER, time_source TEXT, "
    "make TEXT, model TEXT, width INTEGER, height INTEGER, latitude REAL, longitude REAL);";

const char *const SQL_GET_RESULT = "SELECT size, mtime, category, max_conf, detections, manual FROM results WHERE path=?";
// The literal 0 for manual means that a new result also replaces a category set by hand, since the
// path's whole row is replaced.
const char *const SQL_PUT_RESULT =
    "INSERT OR REPLACE INTO results (path,size,mtime,category,max_conf,detections,scanned_at,manual) "
    "VALUES (?,?,?,?,?,?,?,0)";
// Changes no row, and raises no error, when nothing is stored for the path.
const char *const SQL_UPDATE_CATEGORY = "UPDATE results SET category=?, manual=1 WHERE path=?";
const char *const SQL_CLEAR_RESULTS = "DELETE FROM results";
const char *const SQL_GET_THUMB = "SELECT mtime, blob FROM thumbs WHERE path=?";
const char *const SQL_TOUCH_THUMB = "UPDATE thumbs SET touched=? WHERE path=?";
const char *const SQL_PUT_THUMB = "INSERT OR REPLACE INTO thumbs (path,mtime,blob,touched) VALUES (?,?,?,?)";
const char *const SQL_COUNT_THUMBS = "SELECT COUNT(*) FROM thumbs";
const char *const SQL_HAS_THUMB = "SELECT 1 FROM thumbs WHERE path=?";
// The row just written is excluded so that a clock set back can never evict it.
const char *const SQL_EVICT_THUMBS =
    "DELETE FROM thumbs WHERE path IN (  SELECT path FROM thumbs WHERE path<>? ORDER BY touched ASC LIMIT ?)";
const char *const SQL_GET_PHOTO_META =
    "SELECT size, mtime, taken, utc_offset, time_source, make, model, width, height, latitude, longitude "
    "FROM photo_meta WHERE path=?";
const char *const SQL_PUT_PHOTO_META =
    "INSERT OR REPLACE INTO photo_meta "
    "(path,size,mtime,taken,utc_offset,time_source,make,model,width,height,latitude,longitude) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)";
const char *const SQL_GET_META = "SELECT value FROM meta WHERE key=?";
const char *const SQL_SET_META = "INSERT OR REPLACE INTO meta (key,value) VALUES (?,?)";

double now_seconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Resets and unbinds a cached statement when the call using it ends.
class StmtUse {
public:
    explicit StmtUse(sqlite3_stmt *s) : m_stmt(s) {}
    // SQLite keeps bindings across a reset, so they are cleared as well: put_metadata leaves
    // absent values unbound and counts on them being NULL.
    ~StmtUse()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    StmtUse(const StmtUse &) = delete;
    StmtUse &operator=(const StmtUse &) = delete;
    sqlite3_stmt *get() const { return m_stmt; }

private:
    sqlite3_stmt *m_stmt;
};

void bind_text(sqlite3_stmt *s, int i, const QString &text)
{
    // The length passed on is in bytes, not characters: an accented letter can be one QChar but
    // two bytes. SQLITE_TRANSIENT makes SQLite copy the text, since utf8 is gone when this
    // returns.
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(s, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// A photo's key. Text as always, except for a name whose bytes are not UTF-8:
// text would turn them into U+FFFD and two such names into one key, so its
// native bytes go in as a BLOB (which never equals any TEXT key).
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
    // The text is fetched before its length: sqlite3_column_text may convert the value to UTF-8,
    // and the byte count has to be that of the converted form.
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
    if (!p)
        return QString();
    return QString::fromUtf8(p, sqlite3_column_bytes(s, i));
}

bool is_damage(int rc)
{
    // Extended codes carry the primary one in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
    // 0xff gives 11, SQLITE_CORRUPT.
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

QByteArray detections_to_json(const Detections &detections)
{
    QByteArray out = "[";
    bool first = true;
    for (const Detection &d : detections) {
        if (!first)
            out += ", ";
        first = false;
        out += "{\"label\": ";
        out += json_string(d.label, JsonChars::Ascii);
        out += ", \"conf\": ";
        out += json_number(d.conf);
        out += ", \"box\": [";
        for (int i = 0; i < 4; ++i) {
            if (i)
                out += ", ";
            out += json_number(d.box[size_t(i)]);
        }
        out += "], \"area_ratio\": ";
        out += json_number(d.area_ratio);
        // Left out rather than written as null when unset; a frame at 0 seconds is still written,
        // so the two stay distinct.
        if (d.frame_time) {
            out += ", \"t\": ";
            out += json_number(*d.frame_time);
        }
        out += '}';
    }
    out += ']';
    return out;
}

Detections detections_from_json(const QByteArray &json)
{
    Detections out;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    // Broken or non-array text counts as no detections, so get_result can still return the
    // category and confidence.
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        return out;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        Detection d;
        d.label = o.value(QLatin1String("label")).toString();
        d.conf = o.value(QLatin1String("conf")).toDouble(0.0);
        const QJsonArray box = o.value(QLatin1String("box")).toArray();
        // A box of two numbers fills the first two entries and leaves the others at Detection's
        // defaults; numbers past the fourth are ignored.
        for (int i = 0; i < 4 && i < box.size(); ++i)
            d.box[size_t(i)] = box.at(i).toDouble(0.0);
        d.area_ratio = o.value(QLatin1String("area_ratio")).toDouble(1.0);
        const QJsonValue t = o.value(QLatin1String("t"));
        if (t.isDouble())
            d.frame_time = t.toDouble();
        out.append(d);
    }
    return out;
}

ThumbCache::ThumbCache(const QString &db_path, qint64 inline_check_bytes)
    : m_path(db_path), m_inline_check_bytes(inline_check_bytes)
{
    // SQLite creates a missing file but not a missing folder. Only CACHE_DIR is made here, so a
    // db_path elsewhere needs its folder to exist.
    QDir().mkpath(CACHE_DIR);
    open_database();
}

ThumbCache::~ThumbCache()
{
    close();
}

namespace {

QByteArray sqlite_name(const QString &path)
{
#ifdef _WIN32
    // SQLite takes UTF-8 names on Windows, not the ANSI code page.
    return QDir::toNativeSeparators(path).toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

// Opens the file and brings the schema up to date. Returns the SQLite result
// code of the first failing step (SQLITE_OK on success) and leaves *db open
// only on success.
int try_open(const QString &path, sqlite3 **db, QString *error, bool check_pages)
{
    *db = nullptr;
    sqlite3 *h = nullptr;
    const QByteArray name = sqlite_name(path);
    int rc = sqlite3_open_v2(name.constData(), &h,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(h, 1);
        sqlite3_busy_timeout(h, BUSY_TIMEOUT_MS);
        // The answer is not examined: where WAL is refused the old mode stays.
        rc = sqlite3_exec(h, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // The cache can be rebuilt, so a power cut losing the last commits is acceptable.
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(h, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(h, SCHEMA_SQL, nullptr, nullptr, nullptr);
        // Adds the column to a table made without it. Where it exists already, SQLite answers with
        // a duplicate-column error, so the result is kept out of rc.
        if (rc == SQLITE_OK)
            sqlite3_exec(h, "ALTER TABLE results ADD COLUMN manual INTEGER DEFAULT 0", nullptr, nullptr, nullptr);
        // A file damaged beyond its first page only shows it when its pages are read.
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(h, "SELECT COUNT(*) FROM meta", nullptr, nullptr, nullptr);
        // quick_check(1) stops at the first problem and returns it as text while the call itself
        // succeeds; only the answer ok means that none was found. Any other verdict becomes
        // SQLITE_CORRUPT, so that is_damage recognises it.
        if (rc == SQLITE_OK && check_pages) {
            QByteArray verdict;
            rc = sqlite3_exec(
                h, "PRAGMA quick_check(1)",
                [](void *out, int, char **values, char **) {
                    *static_cast<QByteArray *>(out) = values[0] ? QByteArray(values[0]) : QByteArray();
                    return 0;
                },
                &verdict, nullptr);
            if (rc == SQLITE_OK && verdict != "ok")
                rc = SQLITE_CORRUPT;
        }
    }
    // A failure of any checked step ends here. The message has to be read before the handle is
    // closed, and SQLite usually hands out a handle even when opening fails, so it must be closed
    // here too.
    if (rc != SQLITE_OK) {
        *error = h ? QString::fromUtf8(sqlite3_errmsg(h)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(h);
        return rc;
    }
    *db = h;
    return SQLITE_OK;
}

// Moves a damaged database (and its journal files) aside under a new name;
// never deletes anything. Returns the new name, or empty when it failed.
QString set_aside(const QString &path)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".damaged-") + stamp;
    // Looks for a free name: the plain stamp first, then the same with -2, -3 and so on. A
    // leftover -wal file also makes a name taken, since SQLite would read it as part of the moved
    // database.
    for (int n = 2; QFileInfo::exists(target) || QFileInfo::exists(target + QStringLiteral("-wal")); ++n)
        target = path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
    // The main file goes first; when it cannot be moved, the journal files stay beside it, where
    // they belong.
    if (!QFile::rename(path, target))
        return QString();
    // SQLite finds these files by the database's name plus the suffix, so they follow it to the
    // new name. The moved copy thus keeps commits that are still in its -wal, and the fresh file
    // does not meet the old journals.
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
    // A missing, unreadable or empty file is left to sqlite3_open_v2, for which an empty file is a
    // valid new database.
    if (!f.open(QIODevice::ReadOnly) || f.size() == 0)
        return false;
    // The header is 15 characters and their terminating zero, 16 bytes together. A shorter file
    // fails the comparison too.
    return f.read(16) != QByteArray("SQLite format 3", 16);
}

}  // namespace

void ThumbCache::open_database()
{
    if (lacks_sqlite_header(m_path))
        m_recovered_from = set_aside(m_path);
    // Checking every page reads the whole file (about 1.2 s for 20,000
    // thumbnails) and the window opens the cache before it is shown: a large
    // file is checked on a second connection instead, and damage found there
    // heals at the next call, as damage met by a call does.
    const bool check_pages = QFileInfo(m_path).size() <= m_inline_check_bytes;
    QString error;
    int rc = try_open(m_path, &m_db, &error, check_pages);
    // At most one move per opening: when the header test has already set a file aside, a second
    // failure is thrown instead. Codes other than damage, such as a locked database, leave the
    // file where it is.
    if (rc != SQLITE_OK && is_damage(rc) && m_recovered_from.isEmpty() && QFileInfo(m_path).isFile()) {
        m_recovered_from = set_aside(m_path);
        if (!m_recovered_from.isEmpty())
            rc = try_open(m_path, &m_db, &error, check_pages);
    }
    if (rc != SQLITE_OK)
        throw CacheError(QStringLiteral("cannot open cache database %1: %2").arg(m_path, error));
    if (!check_pages) {
        // The thread works on this object, so it must have ended before the object goes; close
        // waits for it through stop_page_check.
        m_page_check.reset(QThread::create([this] { check_pages_aside(); }));
        m_page_check->start();
    }
}

// Runs on the m_page_check thread with a read-only connection of its own. It takes m_check_mutex
// but not m_mutex, so heal can wait for it while holding m_mutex without a deadlock.
void ThumbCache::check_pages_aside()
{
    sqlite3 *h = nullptr;
    {
        QMutexLocker check_lock(&m_check_mutex);
        // stop_page_check may have run before the thread got this far. It found no connection to
        // interrupt then, so without this test its caller would wait for the whole check.
        if (m_check_stopped)
            return;
        if (sqlite3_open_v2(sqlite_name(m_path).constData(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(h);
            return;
        }
        m_check_db = h;
    }
    QByteArray verdict;
    const int rc = sqlite3_exec(
        h, "PRAGMA quick_check(1)",
        [](void *out, int, char **values, char **) {
            *static_cast<QByteArray *>(out) = values[0] ? QByteArray(values[0]) : QByteArray();
            return 0;
        },
        &verdict, nullptr);
    // An interrupted check ends with SQLITE_INTERRUPT, which is neither a verdict nor damage, so
    // stopping it does not raise the flag.
    const bool damaged = (rc == SQLITE_OK && verdict != "ok") || is_damage(sqlite3_extended_errcode(h));
    {
        // Cleared and closed under the mutex, so that stop_page_check cannot interrupt a handle
        // that is already closed.
        QMutexLocker check_lock(&m_check_mutex);
        m_check_db = nullptr;
        sqlite3_close_v2(h);
    }
    // Only a flag is set: healing closes m_db and its statements, which a call on another thread
    // may be using under m_mutex.
    if (damaged)
        m_damage_found.store(true);
}

void ThumbCache::wait_for_page_check()
{
    if (m_page_check)
        m_page_check->wait();
}

void ThumbCache::stop_page_check()
{
    {
        QMutexLocker check_lock(&m_check_mutex);
        // Shares a mutex with m_check_db, so the thread either sees the flag and returns, or has
        // already published a connection that can be interrupted.
        m_check_stopped = true;
        if (m_check_db)
            sqlite3_interrupt(m_check_db);
    }
    // Waits after the mutex is released, because the thread needs it to finish.
    wait_for_page_check();
}

void ThumbCache::heal_if_damage_found()
{
    // The caller holds m_mutex. exchange clears the flag, so that one finding heals once. Callers
    // run this before require_open, since a heal that fails leaves m_db null.
    if (m_db && m_damage_found.exchange(false))
        heal();
}

void ThumbCache::require_open() const
{
    if (!m_db)
        throw CacheError(QStringLiteral("the cache is closed"));
}

void ThumbCache::fail(const char *what)
{
    // Code and message are taken before heal, which closes the connection they come from.
    const int rc = sqlite3_extended_errcode(m_db);
    const std::string text = std::string(what) + ": " + sqlite3_errmsg(m_db);
    // With this flag set, the put calls that test it return without writing instead of each
    // waiting out BUSY_TIMEOUT_MS.
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
        m_writes_paused.store(true);
    if (is_damage(rc))
        heal();
    throw CacheError(QString::fromStdString(text));
}

// Damage found after opening: the file goes aside as at start-up and the run
// goes on with a fresh cache; results are lost, photos are not.
void ThumbCache::heal()
{
    // The check's connection would keep the file open while it is moved aside.
    stop_page_check();
    m_thumb_rows.reset();
    m_in_batch_tx = false;  // closing the connection drops it
    // Statements go before the connection: with any of them left, sqlite3_close_v2 would only
    // defer the close and keep the file in use while it is moved.
    for (sqlite3_stmt *st : std::as_const(m_statements))
        sqlite3_finalize(st);
    m_statements.clear();
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    const QString aside = set_aside(m_path);
    if (!aside.isEmpty())
        m_recovered_from = aside;
    QString error;
    if (aside.isEmpty() || try_open(m_path, &m_db, &error, true) != SQLITE_OK)
        m_db = nullptr;  // later calls report a closed cache
}

void ThumbCache::begin_batch()
{
    QMutexLocker lock(&m_mutex);
    ++m_batch_depth;
}

void ThumbCache::end_batch()
{
    QMutexLocker lock(&m_mutex);
    // With two nested batches the first end takes the depth from 2 to 1 and the transaction stays
    // open; the second reaches 0 and commits. The test for a depth above 0 keeps an unmatched call
    // from making it negative.
    if (m_batch_depth > 0 && --m_batch_depth == 0 && m_in_batch_tx) {
        m_in_batch_tx = false;
        if (m_db && sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            // Thumbnails counted during the transaction are gone with it, so put_thumb has to
            // count the rows again.
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            m_thumb_rows.reset();
        }
    }
}

void ThumbCache::write_begin()
{
    // Outside a batch SQLite commits each statement by itself. Within one, the first write opens
    // the transaction that later writes join.
    if (m_batch_depth == 0 || m_in_batch_tx)
        return;
    // IMMEDIATE takes the write lock at once, so a lock held by another process shows here and not
    // in the middle of the writes.
    exec("BEGIN IMMEDIATE");
    m_in_batch_tx = true;
    m_batch_clock.start();
}

void ThumbCache::write_end()
{
    // The time is looked at only after a write, so a pause between writes leaves the transaction
    // open until the next write or the last end_batch. After a commit here the next write_begin
    // opens another.
    if (!m_in_batch_tx || m_batch_clock.elapsed() < BATCH_COMMIT_MS)
        return;
    m_in_batch_tx = false;
    exec("COMMIT");
}

sqlite3_stmt *ThumbCache::prepare(const char *sql)
{
    // A new entry starts as null and is prepared once; later calls with the same sql get the same
    // statement back, which is why StmtUse has to reset it.
    sqlite3_stmt *&slot = m_statements[sql];
    if (!slot && sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
        slot = nullptr;
        // Dropped before fail throws, so that no null entry stays in the table.
        m_statements.remove(sql);
        fail("prepare");
    }
    return slot;
}

void ThumbCache::exec(const char *sql)
{
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(sql);
}

std::optional<CachedResult> ThumbCache::get_result(const QString &path, qint64 size, double mtime)
{
    qint64 stored_size = 0;
    double stored_mtime = 0.0;
    CachedResult r;
    QByteArray detections;
    {
        QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
        require_open();
        StmtUse s(prepare(SQL_GET_RESULT));
        bind_path(s.get(), 1, path);
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE)
            return std::nullopt;
        if (rc != SQLITE_ROW)
            fail("get_result");
        stored_size = sqlite3_column_int64(s.get(), 0);
        stored_mtime = sqlite3_column_double(s.get(), 1);
        r.category = column_text(s.get(), 2);
        r.max_conf = sqlite3_column_double(s.get(), 3);
        const auto *p = static_cast<const char *>(sqlite3_column_blob(s.get(), 4));
        if (p)
            detections = QByteArray(p, sqlite3_column_bytes(s.get(), 4));
        r.manual = sqlite3_column_int64(s.get(), 5) != 0;
    }
    // Compared and parsed after the lock is released, so other threads do not wait for the JSON. A
    // photo whose size or mtime changed gives nullopt although its row exists.
    if (stored_size != size || std::fabs(stored_mtime - mtime) > MTIME_TOLERANCE)
        return std::nullopt;
    r.detections = detections_from_json(detections.isEmpty() ? QByteArrayLiteral("[]") : detections);
    return r;
}

void ThumbCache::put_result(const QString &path, qint64 size, double mtime, const QString &category, double max_conf,
                            const Detections &detections)
{
    const QByteArray json = detections_to_json(detections);
    QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
    require_open();
    // While writes are paused the result is dropped without an error, so the caller cannot tell
    // from the return that nothing was stored.
    if (m_writes_paused.load())
        return;
    StmtUse s(prepare(SQL_PUT_RESULT));
    bind_path(s.get(), 1, path);
    sqlite3_bind_int64(s.get(), 2, size);
    sqlite3_bind_double(s.get(), 3, mtime);
    bind_text(s.get(), 4, category);
    sqlite3_bind_double(s.get(), 5, max_conf);
    sqlite3_bind_text(s.get(), 6, json.constData(), int(json.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(s.get(), 7, now_seconds());
    write_begin();
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        fail("put_result");
    write_end();
}

void ThumbCache::update_category(const QString &path, const QString &category)
{
    QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
    require_open();
    if (m_writes_paused.load())
        return;
    StmtUse s(prepare(SQL_UPDATE_CATEGORY));
    bind_text(s.get(), 1, category);
    bind_path(s.get(), 2, path);
    write_begin();
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        fail("update_category");
    write_end();
}

void ThumbCache::clear_results()
{
    QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
    require_open();
    StmtUse s(prepare(SQL_CLEAR_RESULTS));
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        fail("clear_results");
}

std::optional<QByteArray> ThumbCache::get_thumb(const QString &path, double mtime)
{
    QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
    require_open();
    QByteArray blob;
    {
        // The block ends with the read statement reset, before the write below starts.
        StmtUse s(prepare(SQL_GET_THUMB));
        bind_path(s.get(), 1, path);
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE)
            return std::nullopt;
        if (rc != SQLITE_ROW)
            fail("get_thumb");
        if (std::fabs(sqlite3_column_double(s.get(), 0) - mtime) > MTIME_TOLERANCE)
            return std::nullopt;
        const auto *p = static_cast<const char *>(sqlite3_column_blob(s.get(), 1));
        blob = QByteArray(p, p ? sqlite3_column_bytes(s.get(), 1) : 0);
    }
    // Reached only on a hit. The new time moves the row to the end of the eviction order, which
    // takes the smallest touched first.
    StmtUse t(prepare(SQL_TOUCH_THUMB));
    sqlite3_bind_double(t.get(), 1, now_seconds());
    bind_path(t.get(), 2, path);
    if (sqlite3_step(t.get()) != SQLITE_DONE)
        fail("get_thumb");
    return blob;
}

void ThumbCache::put_thumb(const QString &path, double mtime, const QByteArray &jpeg)
{
    QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
    require_open();
    if (m_writes_paused.load())
        return;
    write_begin();
    // In a batch the shared transaction is open by now and is used as it is. Otherwise this call
    // opens its own, so that the insert and the eviction take effect together or not at all.
    const bool own_tx = !m_in_batch_tx;
    if (own_tx)
        exec("BEGIN IMMEDIATE");
    try {
        if (!m_thumb_rows) {
            StmtUse s(prepare(SQL_COUNT_THUMBS));
            if (sqlite3_step(s.get()) != SQLITE_ROW)
                fail("put_thumb");
            m_thumb_rows = sqlite3_column_int64(s.get(), 0);
        }
        bool existed = false;
        {
            StmtUse s(prepare(SQL_HAS_THUMB));
            bind_path(s.get(), 1, path);
            // Asked before the insert, because INSERT OR REPLACE does not tell a new row from a
            // replaced one and only a new one raises the count.
            existed = sqlite3_step(s.get()) == SQLITE_ROW;
        }
        {
            StmtUse s(prepare(SQL_PUT_THUMB));
            bind_path(s.get(), 1, path);
            sqlite3_bind_double(s.get(), 2, mtime);
            sqlite3_bind_blob(s.get(), 3, jpeg.constData(), int(jpeg.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(s.get(), 4, now_seconds());
            if (sqlite3_step(s.get()) != SQLITE_DONE)
                fail("put_thumb");
        }
        if (!existed)
            ++*m_thumb_rows;
        if (*m_thumb_rows > THUMB_LRU_MAX) {
            StmtUse s(prepare(SQL_EVICT_THUMBS));
            bind_path(s.get(), 1, path);
            // A tenth of the limit goes at once, so that the rows need not be sorted by touched
            // for each further new thumbnail.
            sqlite3_bind_int(s.get(), 2, THUMB_LRU_MAX / 10);
            if (sqlite3_step(s.get()) != SQLITE_DONE)
                fail("put_thumb");
            *m_thumb_rows -= sqlite3_changes(m_db);
        }
        if (own_tx)
            exec("COMMIT");
    } catch (...) {
        // Only undoes and passes on; the count is unknown after any failure.
        m_thumb_rows.reset();
        // m_db can be null here, when fail healed a damaged file but could not open a fresh one.
        if (own_tx && m_db)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    write_end();
}

std::optional<PhotoMetadata> ThumbCache::get_metadata(const QString &path, qint64 size, double mtime)
{
    QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
    require_open();
    StmtUse s(prepare(SQL_GET_PHOTO_META));
    bind_path(s.get(), 1, path);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW)
        fail("get_metadata");
    if (sqlite3_column_int64(s.get(), 0) != size || std::fabs(sqlite3_column_double(s.get(), 1) - mtime) > MTIME_TOLERANCE)
        return std::nullopt;
    PhotoMetadata md;
    const QString taken = column_text(s.get(), 2);
    if (!taken.isEmpty()) {
        // Date and time apart: a wall-clock time in the local DST gap must come back unchanged.
        const QDate date = QDate::fromString(taken.left(10), Qt::ISODate);
        // The text has a fixed layout: 10 characters of date, the T at index 10, and the time from
        // index 11 on. UTC serves as a zone without clock changes, not as a claim about where the
        // photo was taken.
        const QTime time = QTime::fromString(taken.mid(11), QStringLiteral("HH:mm:ss.zzz"));
        if (date.isValid() && time.isValid())
            md.taken = QDateTime(date, time, Qt::UTC);
    }
    // 0 is a valid offset, so an unknown one is told apart by NULL and leaves utc_offset unset.
    if (sqlite3_column_type(s.get(), 3) != SQLITE_NULL)
        md.utc_offset = int(sqlite3_column_int64(s.get(), 3));
    md.time_source = md.taken.isValid() ? column_text(s.get(), 4) : QString();
    md.make = column_text(s.get(), 5);
    md.model = column_text(s.get(), 6);
    md.width = int(sqlite3_column_int64(s.get(), 7));
    md.height = int(sqlite3_column_int64(s.get(), 8));
    if (sqlite3_column_type(s.get(), 9) != SQLITE_NULL && sqlite3_column_type(s.get(), 10) != SQLITE_NULL) {
        md.latitude = sqlite3_column_double(s.get(), 9);
        md.longitude = sqlite3_column_double(s.get(), 10);
    }
    return md;
}

void ThumbCache::put_metadata(const QString &path, qint64 size, double mtime, const PhotoMetadata &md)
{
    QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
    require_open();
    if (m_writes_paused.load())
        return;
    StmtUse s(prepare(SQL_PUT_PHOTO_META));
    bind_path(s.get(), 1, path);
    sqlite3_bind_int64(s.get(), 2, size);
    sqlite3_bind_double(s.get(), 3, mtime);
    // Absent values are left unbound and so stored as NULL. The format keeps milliseconds and
    // matches what get_metadata takes apart.
    if (md.taken.isValid())
        bind_text(s.get(), 4, md.taken.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    if (md.utc_offset)
        sqlite3_bind_int64(s.get(), 5, *md.utc_offset);
    bind_text(s.get(), 6, md.time_source);
    bind_text(s.get(), 7, md.make);
    bind_text(s.get(), 8, md.model);
    sqlite3_bind_int64(s.get(), 9, md.width);
    sqlite3_bind_int64(s.get(), 10, md.height);
    if (md.latitude && md.longitude) {
        sqlite3_bind_double(s.get(), 11, *md.latitude);
        sqlite3_bind_double(s.get(), 12, *md.longitude);
    }
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        fail("put_metadata");
}

std::optional<QString> ThumbCache::get_meta(const QString &key, const std::optional<QString> &default_value)
{
    QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
    require_open();
    StmtUse s(prepare(SQL_GET_META));
    bind_text(s.get(), 1, key);
    const int rc = sqlite3_step(s.get());
    // The default stands in only for a missing key; a stored empty text is returned as it is.
    if (rc == SQLITE_DONE)
        return default_value;
    if (rc != SQLITE_ROW)
        fail("get_meta");
    return column_text(s.get(), 0);
}

void ThumbCache::set_meta(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&m_mutex);
    heal_if_damage_found();
    require_open();
    if (m_writes_paused.load())
        return;
    StmtUse s(prepare(SQL_SET_META));
    bind_text(s.get(), 1, key);
    bind_text(s.get(), 2, value.toString());
    write_begin();
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        fail("set_meta");
    write_end();
}

void ThumbCache::close()
{
    // Comes before m_mutex is taken, so calls on other threads need not wait while the check winds
    // down.
    stop_page_check();
    QMutexLocker lock(&m_mutex);
    // A second call, such as the destructor's after an explicit close, ends here.
    if (!m_db)
        return;
    // Closing a connection rolls back its open transaction, so the writes of an unfinished batch
    // are committed first.
    if (m_in_batch_tx) {
        m_in_batch_tx = false;
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    }
    for (sqlite3_stmt *s : std::as_const(m_statements))
        sqlite3_finalize(s);
    m_statements.clear();
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

}  // namespace bw
