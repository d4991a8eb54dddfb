#pragma once

// The one SQLite connection under the cache's stores. Every store call goes
// through read() or write(), which hold the lock, check that the connection
// is open and heal damage found meanwhile; writes join the batch transaction.
// A write either reaches the file or throws: nothing is skipped quietly.

#include "core/base/errors.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

class QThread;
struct sqlite3;
struct sqlite3_stmt;

namespace bw {

// A photo as the cache knows it: its rows are valid while size and mtime match.
struct PhotoKey {
    QString path;
    qint64 size = 0;
    double mtime = 0.0;
};

// The tables of one database file: the layout number this program writes
// (kept in PRAGMA user_version), how a file is brought up to it, and whether
// this program can read a file of a higher number (a later version's).
struct DbLayout {
    int version = 1;
    // Brings a file of user_version `version` (at most this one's) to this
    // layout, user_version included; an SQLite result code.
    int (*update)(sqlite3 *db, int version) = nullptr;
    // SQLITE_OK when every table and column this program reads is there.
    int (*readable)(sqlite3 *db) = nullptr;
};

// What became of a database file that its user must hear of once.
struct DbNotice {
    enum class Kind {
        SetAsideDamaged,  // not a usable database: moved to `aside`, a fresh one started
        SetAsideNewer,    // a later version's layout this one cannot read: moved to `aside`
        ReadOnlyNewer,    // a later version's layout: read, never written
    };
    Kind kind = Kind::SetAsideDamaged;
    QString path;
    QString aside;
};

class CacheDb {
public:
    // Opens (or creates) the file and brings its layout up to date. A file
    // that is not a usable database is renamed aside (see recovered_from())
    // and a fresh one is started. A file of a later layout is used read-only
    // when this program can read it, else renamed aside as well. Throws
    // CacheError when no database can be opened at all. Files above
    // inline_check_bytes have their pages checked on another thread.
    CacheDb(const QString &path, qint64 inline_check_bytes, const DbLayout &layout);
    ~CacheDb();
    CacheDb(const CacheDb &) = delete;
    CacheDb &operator=(const CacheDb &) = delete;

    // Runs `body` under the call prologue; its value is returned.
    template <typename F>
    auto read(F &&body) -> decltype(body())
    {
        QMutexLocker lock(&m_mutex);
        enter();
        return body();
    }

    // How many statements a write runs: a single one outside a batch commits
    // by itself (an explicit transaction around it costs about 40 % more).
    enum class Statements { One, Several };

    // When a write inside a batch reaches the file: with the batch's next
    // commit, or before write() returns (what the user cannot redo, such as
    // a mark, must not wait for a commit that may fail later).
    enum class Commit { WithBatch, Now };

    // Runs `body` in a transaction: the batch's while one is open, else its
    // own for several statements (rolled back when `body` throws). Throws
    // CacheError when the file is read-only, locked by another process or
    // refuses the write. After a lock was met, writes try once without
    // waiting until one goes through, so a run is not held up at every photo
    // and writes resume as soon as the lock goes.
    template <typename F>
    void write(F &&body, Statements statements = Statements::One, Commit commit = Commit::WithBatch)
    {
        QMutexLocker lock(&m_mutex);
        enter();
        require_writable();
        const BusyWait wait(*this);
        const bool own = begin_write(statements);
        try {
            body();
            end_write(own, commit);
        } catch (...) {
            abort_write(own);
            throw;
        }
        m_writes_paused.store(false);
    }

    // Inside read() and write() only: a statement prepared once per
    // connection, keyed by its SQL constant.
    sqlite3_stmt *prepare(const char *sql);
    // Steps a statement that returns no row and resets it.
    void run(sqlite3_stmt *statement, const char *what);
    // Steps a query: true at a row, false when there is none; fails otherwise.
    bool row(sqlite3_stmt *statement, const char *what);
    // Throws CacheError for the last failure; busy pauses writes, damage sets
    // the file aside and reopens a fresh one.
    [[noreturn]] void fail(const char *what);
    // Rows changed by the last statement.
    int changes() const;
    // Counts up whenever written rows may have been lost (a failed commit, a
    // fresh file); stores that keep counts of their own rows start over then.
    quint64 generation() const { return m_generation; }

    void begin_batch();
    // The last end commits what the batch wrote; CacheError when that fails
    // (the batch's rows are then rolled back).
    void end_batch();
    static constexpr int BATCH_COMMIT_MS = 250;

    // Closes the connection; later calls throw CacheError. Idempotent.
    void close();

    QString path() const { return m_path; }
    // True from a write that met another process's lock until one goes through.
    bool writes_paused() const { return m_writes_paused.load(); }
    // A later version's file, read but never written.
    bool read_only() const { return m_read_only; }
    QString recovered_from() const { return m_recovered_from; }
    // What was set aside or opened read-only since the last call; each once.
    QList<DbNotice> take_notices();
    void wait_for_page_check();

private:
    // While writes are paused, one attempt without waiting for the lock.
    class BusyWait {
    public:
        explicit BusyWait(CacheDb &db);
        ~BusyWait();
        BusyWait(const BusyWait &) = delete;
        BusyWait &operator=(const BusyWait &) = delete;

    private:
        CacheDb &m_db;
        bool m_short;
    };

    void open_database();
    // Moves the file aside and notes it; false when it could not be moved.
    bool set_aside_as(DbNotice::Kind kind);
    void enter();
    void require_open() const;
    void require_writable() const;
    bool begin_write(Statements statements);
    void end_write(bool own, Commit commit);
    void abort_write(bool own);
    [[noreturn]] void fail_with(int rc, const QString &message, const char *what);
    void drop_connection();
    void heal();
    void heal_if_damage_found();
    void check_pages_aside();
    void stop_page_check();

    QString m_path;
    DbLayout m_layout;
    QString m_recovered_from;
    bool m_read_only = false;
    QList<DbNotice> m_notices;
    sqlite3 *m_db = nullptr;
    QHash<const char *, sqlite3_stmt *> m_statements;
    QMutex m_mutex;
    std::atomic<bool> m_writes_paused{false};
    int m_batch_depth = 0;
    bool m_in_batch_tx = false;
    QElapsedTimer m_batch_clock;
    quint64 m_generation = 0;
    qint64 m_inline_check_bytes;
    std::unique_ptr<QThread> m_page_check;
    QMutex m_check_mutex;  // guards m_check_db against closing while interrupted
    sqlite3 *m_check_db = nullptr;
    bool m_check_stopped = false;
    std::atomic<bool> m_damage_found{false};
};

// Binding and reading values of statements, shared by the stores.
namespace sql {

// Resets and unbinds a prepared statement when the call using it ends.
class Use {
public:
    explicit Use(sqlite3_stmt *s) : m_stmt(s) {}
    ~Use();
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    sqlite3_stmt *get() const { return m_stmt; }

private:
    sqlite3_stmt *m_stmt;
};

void bind_text(sqlite3_stmt *s, int i, const QString &text);
// A photo's path: text, or its native bytes for a name that is not UTF-8.
void bind_path(sqlite3_stmt *s, int i, const QString &path);
QString column_text(sqlite3_stmt *s, int i);
QByteArray column_bytes(sqlite3_stmt *s, int i);
// Whether the stored size and mtime (columns `i`, `i + 1`) are the photo's.
bool same_file(sqlite3_stmt *s, int i, const PhotoKey &photo);
double now_seconds();

}  // namespace sql

}  // namespace bw
