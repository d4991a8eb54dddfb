#pragma once

// The per-user cache: one SQLite file, one connection (CacheDb), and a store
// per concern over it: the models' results, the categories set by hand,
// thumbnails, photo metadata and a few named values.

#include "core/store/cache_db.h"
#include "core/store/label_store.h"
#include "core/store/metadata_store.h"
#include "core/store/result_store.h"
#include "core/store/stage_store.h"
#include "core/media/scanner.h"
#include "core/store/thumb_store.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace bw {

// Per-user data directory and the cache database inside it; fixed at start-up.
extern const QString CACHE_DIR;
extern const QString CACHE_DB;

inline PhotoKey photo_key(const PhotoRecord &r)
{
    return PhotoKey{r.path, r.size, r.mtime};
}

// One object per program run, shared by the GUI, the sorting worker and the
// thumbnail loader; every call is serialised by the connection's lock.
// Every call throws CacheError on a database failure or after close().
class ThumbCache {
public:
    // Creates the database's folder, opens (or creates) it and brings its
    // schema up to date (see CacheDb). Files up to inline_check_bytes have
    // every page checked while opening; larger ones on another thread.
    explicit ThumbCache(const QString &db_path = CACHE_DB, qint64 inline_check_bytes = INLINE_CHECK_BYTES);
    static constexpr qint64 INLINE_CHECK_BYTES = 32 * 1024 * 1024;
    ThumbCache(const ThumbCache &) = delete;
    ThumbCache &operator=(const ThumbCache &) = delete;

    ResultStore &results() { return m_results; }
    LabelStore &labels() { return m_labels; }
    ThumbStore &thumbs() { return m_thumbs; }
    MetadataStore &metadata() { return m_metadata; }
    StageStore &stages() { return m_stages; }

    // What the photo is filed under with `model`: its label over the model's
    // result (`manual` then set; confidence, boxes and reason still the
    // model's when it has one). nullopt when it has neither.
    std::optional<CachedResult> get_result(const PhotoKey &photo, const QString &model);
    // The same with the model of the latest sort, whose results the task shows.
    std::optional<CachedResult> get_result(const QString &path, qint64 size, double mtime);
    // Stores a result of the latest sort's model; a label stays as it is.
    void put_result(const QString &path, qint64 size, double mtime, const QString &category, double max_conf,
                    const Detections &detections);

    // The model identity of the latest sort; empty before the first.
    QString current_model();
    // A sort starts with `model`: it becomes the current one. Switching to
    // another model prunes the results of models long left (ResultStore::use_model).
    void use_model(const QString &model);

    std::optional<QString> get_meta(const QString &key, const std::optional<QString> &default_value = std::nullopt);
    // Stores the value's text form.
    void set_meta(const QString &key, const QVariant &value);

    // Closes the connection; later calls throw CacheError. Idempotent.
    void close() { m_db.close(); }

    // While one exists, writes join a shared transaction that is committed
    // about every BATCH_COMMIT_MS and when the last batch ends: a long run
    // pays for a few commits, not one per photo. Nests; any thread.
    class Batch {
    public:
        explicit Batch(ThumbCache &cache) : m_db(cache.m_db) { m_db.begin_batch(); }
        // Ends the batch when commit() did not; a failure then is not reported
        // (the way out is an exception already, or the caller did not ask).
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;
        // Ends the batch; CacheError when the last one's commit fails.
        void commit();

    private:
        CacheDb &m_db;
        bool m_ended = false;
    };
    static constexpr int BATCH_COMMIT_MS = CacheDb::BATCH_COMMIT_MS;

    QString db_path() const { return m_db.path(); }
    // True from a write that gave up on a database locked by another process
    // until a write goes through again; meanwhile writes fail without waiting.
    bool writes_paused() const { return m_db.writes_paused(); }
    // The file is a later version's: read, never written (every write fails).
    bool read_only() const { return m_db.read_only(); }
    // Where a damaged database (found at start-up or during the run) was moved;
    // empty when none.
    QString recovered_from() const { return m_db.recovered_from(); }
    // What the user must be told about the file (set aside, read-only), in
    // the user's language, each once: the first call after it happened.
    QStringList take_notices();
    // Why a write just failed with `e`, in the user's language.
    QString write_failure_text(const CacheError &e) const;
    // Waits until the page check of a large file has ended (tests; close stops it).
    void wait_for_page_check() { m_db.wait_for_page_check(); }

private:
    CacheDb m_db;
    ResultStore m_results{m_db};
    LabelStore m_labels{m_db};
    ThumbStore m_thumbs{m_db};
    MetadataStore m_metadata{m_db};
    StageStore m_stages{m_db};
    ValueStore m_values{m_db};
};

}  // namespace bw
