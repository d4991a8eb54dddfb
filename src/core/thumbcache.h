#pragma once

#include "core/detection.h"
#include "core/errors.h"
#include "core/metadata.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariant>

#include <atomic>
#include <memory>
#include <optional>

class QThread;
struct sqlite3;
struct sqlite3_stmt;

namespace bw {

// Per-user data directory and the cache database inside it; fixed at start-up.
extern const QString CACHE_DIR;
extern const QString CACHE_DB;

inline constexpr int THUMB_LRU_MAX = 20000;

struct CachedResult {
    QString category;
    double max_conf = 0.0;
    Detections detections;
    bool manual = false;  // the user set the category by hand
};

// Compact JSON of a detection list as stored in the cache
// ([{"label": "animal", "conf": 0.9, "box": [1.0, 2.0, 3.0, 4.0], "area_ratio": 0.5}]);
// a clip's detections add "t", the frame time in seconds.
QByteArray detections_to_json(const Detections &detections);
// Lenient reader: anything that is not a JSON array of objects gives what it can,
// invalid text gives an empty list. Missing fields take Detection's defaults.
Detections detections_from_json(const QByteArray &json);

// SQLite cache of detection results, thumbnails and a few settings. One object
// per program run, shared by the GUI, the sorting worker and the thumbnail
// loader; every call is serialised by an internal mutex.
class ThumbCache {
public:
    // Creates CACHE_DIR, opens (or creates) the database and brings its schema
    // up to date. A file that is not a usable database is renamed aside
    // (see recovered_from()) and a fresh one is started. Throws CacheError when
    // no database can be opened at all.
    // Files up to inline_check_bytes have every page checked while opening;
    // larger ones are checked on another thread.
    explicit ThumbCache(const QString &db_path = CACHE_DB, qint64 inline_check_bytes = INLINE_CHECK_BYTES);
    static constexpr qint64 INLINE_CHECK_BYTES = 32 * 1024 * 1024;
    ~ThumbCache();
    ThumbCache(const ThumbCache &) = delete;
    ThumbCache &operator=(const ThumbCache &) = delete;

    // Every method below throws CacheError on a database failure or after close().

    // The stored result, when size matches and mtime is within 1e-6 s.
    std::optional<CachedResult> get_result(const QString &path, qint64 size, double mtime);
    // Stores or replaces the result of a path; clears its manual mark.
    void put_result(const QString &path, qint64 size, double mtime, const QString &category, double max_conf,
                    const Detections &detections);
    // Sets the category by hand (manual = 1); no row, no change.
    void update_category(const QString &path, const QString &category);
    // Deletes all results; thumbnails and meta stay.
    void clear_results();

    // JPEG bytes of the thumbnail made for this mtime (refreshes its LRU time).
    std::optional<QByteArray> get_thumb(const QString &path, double mtime);
    // Stores a thumbnail; evicts the THUMB_LRU_MAX / 10 least recently used
    // rows when the table grows beyond THUMB_LRU_MAX.
    void put_thumb(const QString &path, double mtime, const QByteArray &jpeg);

    // Photo metadata stored for this size and mtime (within 1e-6 s).
    std::optional<PhotoMetadata> get_metadata(const QString &path, qint64 size, double mtime);
    // Stores or replaces a path's metadata; kept apart from results, so it
    // survives a model change that clears them.
    void put_metadata(const QString &path, qint64 size, double mtime, const PhotoMetadata &md);

    std::optional<QString> get_meta(const QString &key, const std::optional<QString> &default_value = std::nullopt);
    // Stores the value's text form.
    void set_meta(const QString &key, const QVariant &value);

    // Closes the connection; later calls throw CacheError. Idempotent.
    void close();

    // While one exists, writes join a shared transaction that is committed
    // about every BATCH_COMMIT_MS and when the last batch ends: a long run
    // pays for a few commits, not one per photo. Nests; any thread.
    class Batch {
    public:
        explicit Batch(ThumbCache &cache) : m_cache(cache) { m_cache.begin_batch(); }
        ~Batch() { m_cache.end_batch(); }
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        ThumbCache &m_cache;
    };
    static constexpr int BATCH_COMMIT_MS = 250;

    QString db_path() const { return m_path; }
    // True once a write gave up on a database locked by another process; from
    // then on writes are skipped for this run (results are not cached).
    bool writes_paused() const { return m_writes_paused.load(); }
    // Where a damaged database (found at start-up or during the run) was moved;
    // empty when none.
    QString recovered_from() const { return m_recovered_from; }
    // Waits until the page check of a large file has ended (tests; close stops it).
    void wait_for_page_check();

private:
    void open_database();
    sqlite3_stmt *prepare(const char *sql);
    void exec(const char *sql);
    void require_open() const;
    // Throws CacheError; damage found here sets the file aside and reopens fresh.
    [[noreturn]] void fail(const char *what);
    void heal();
    void heal_if_damage_found();
    void check_pages_aside();
    void stop_page_check();
    void begin_batch();
    void end_batch();
    // Around every write: opens the batch's transaction, commits it when due.
    void write_begin();
    void write_end();

    QString m_path;
    QString m_recovered_from;
    sqlite3 *m_db = nullptr;
    QHash<const char *, sqlite3_stmt *> m_statements;  // prepared once, keyed by their SQL constant
    QMutex m_mutex;
    std::atomic<bool> m_writes_paused{false};
    int m_batch_depth = 0;
    bool m_in_batch_tx = false;
    QElapsedTimer m_batch_clock;
    // Rows of the thumbnail table, counted once and then kept by put_thumb;
    // unknown after a failure or a reopen. Counting on every write cost O(n).
    std::optional<qint64> m_thumb_rows;
    qint64 m_inline_check_bytes = INLINE_CHECK_BYTES;
    std::unique_ptr<QThread> m_page_check;
    QMutex m_check_mutex;  // guards m_check_db against closing while interrupted
    sqlite3 *m_check_db = nullptr;
    bool m_check_stopped = false;
    std::atomic<bool> m_damage_found{false};
};

}  // namespace bw
