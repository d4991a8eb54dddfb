#pragma once

// One sort session: the photos of the task, the cache, the model and its
// options, the thresholds, burst filing and clip sampling. The window and the
// command line both drive it; the workflow rules live here and nowhere else:
// which model sorts, what each photo is filed as, what an export writes and
// what an archive moves.

#include "core/archive/archive.h"
#include "core/capture/bursts.h"
#include "core/export/exporters.h"
#include "core/session/photo_set.h"
#include "core/store/cache_db.h"
#include "core/store/result_store.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace bw {

class SortRun;
class ThumbCache;

class SortSession : public QObject {
    Q_OBJECT
public:
    explicit SortSession(std::shared_ptr<ThumbCache> cache = {}, QObject *parent = nullptr);
    ~SortSession() override;

    PhotoSet &photos() { return m_photos; }
    const PhotoSet &photos() const { return m_photos; }
    const std::shared_ptr<ThumbCache> &cache() const { return m_cache; }
    // The command line opens the cache after its scan; null runs without one.
    void set_cache(std::shared_ptr<ThumbCache> cache) { m_cache = std::move(cache); }

    // ---- the task ----
    // A new task from a scan of `sources`; results, filing and metadata of the
    // previous one are forgotten.
    void load(QList<PhotoRecord> records, const QStringList &sources);
    // Joins the photos of a scan of `sources` that the task does not hold yet
    // (those it holds keep their results); false when none was new.
    bool join(const QList<PhotoRecord> &records, const QStringList &sources);
    // Gives the photos without a result what the cache holds for them under
    // the latest sort's model (a hand-set label included), so that a card
    // sorted before shows its categories before any run. How many it gave.
    int show_cached();
    // What the task was scanned from; empty before the first scan.
    const QStringList &sources() const { return m_sources; }

    // ---- the choices of the next sort ----
    // A model file (empty: the default model).
    void set_model(const QString &path) { m_model = path; }
    // The model file a sort would use now; nullopt when there is none.
    std::optional<QString> model_path() const;
    void set_closer(bool closer) { m_closer = closer; }
    bool closer() const { return m_closer; }
    void set_thresholds(double t_empty, double t_sure);
    double t_empty() const { return m_t_empty; }
    double t_sure() const { return m_t_sure; }
    void set_low_priority(bool low) { m_low_priority = low; }
    void set_clip_interval(double seconds) { m_clip_interval = seconds; }
    double clip_interval() const { return m_clip_interval; }
    // Bursts are grouped and filed again at once.
    void set_bursts(const BurstOptions &bursts);
    const BurstOptions &bursts() const { return m_bursts; }

    // ---- sorting ----
    // A worker over the task with the session's choices, not started. Its
    // results reach the task through the session; the caller connects
    // progress and the end, and owns the worker (parent, or deleteLater).
    SortRun *make_sort_run(QObject *parent = nullptr);
    // A result for one photo, from the worker or a test; false for a path outside the task.
    bool take_result(const QString &path, const QString &category, double conf, const Reason &reason = {});
    // The identity of the model whose results arrive next (see model_identity).
    void take_run_model(const QString &identity) { m_run_model = identity; }

    // The identity of the model that made the photo's result; empty when none did.
    QString model_of(const QString &path) const { return m_model_of.value(path); }
    // The photo's result as the cache keeps it for the model that made it
    // (the hand-set label over it); nullopt without one or without a cache.
    std::optional<CachedResult> stored_result(const QString &path) const;
    // Hand-set categories: the task and the label store; the paths changed.
    // A mark the store refuses (another program holds the cache past its
    // wait, the disk is full, the file is a later version's) stays in the
    // task and is kept as not saved until retry_unsaved_marks() stores it.
    QStringList mark(const QStringList &paths, const QString &category);
    // Marks not stored yet.
    int unsaved_marks() const { return int(m_unsaved.size()); }
    bool is_unsaved_mark(const QString &path) const { return m_unsaved.contains(path); }
    // Why the last attempt to store them failed, in the user's language.
    QString unsaved_reason() const { return m_unsaved_reason; }
    // Stores the marks not saved yet, in one go; true when none is left.
    bool retry_unsaved_marks();
    // Takes the hand marks off the photos: each is shown again as its model
    // filed it (with no category when it was never sorted), and the label
    // store forgets the marks (kept as not saved when it refuses). The
    // paths changed.
    QStringList clear_marks(const QStringList &paths);

    // The last marking (or clearing) of the window, to be taken back: each
    // photo's mark before it, empty for none. Forgotten when anything else is
    // done to the photos (an archive, a new task).
    struct MarkStep {
        QString category;               // what was set; empty: marks were cleared
        QHash<QString, QString> before;  // path -> its mark before; empty: none
    };
    const std::optional<MarkStep> &last_marks() const { return m_last_marks; }
    // Takes the last marking back; the paths changed.
    QStringList undo_last_marks();
    void forget_last_marks() { m_last_marks.reset(); }

    // ---- filing ----
    // Groups the photos into bursts and, with bursts filed together, files
    // each frame under its burst's category; frames set by hand and
    // unreadable ones keep their own. The photo set shows the outcome.
    void refresh_filing();
    BurstInfo burst_of(const QString &path) const { return m_burst_of.value(path); }
    // What the photo's capture time and camera are, read once per file state.
    const PhotoMetadata &metadata_of(const PhotoRecord &r) const;
    // The sorted photos under the category each is filed as: what an archive
    // moves and what the results CSV lists.
    QList<PhotoRecord> filed_records();

    // ---- exports ----
    // The sorted photos as every export sees them, each with the name of the
    // model that made its result.
    QList<ExportPhoto> export_photos();
    // The request with what the session decides: its burst filing, its
    // thresholds and the model named where no photo's result names one.
    ExportRequest complete_request(ExportRequest request) const;
    // Writes the export on this thread (see export_photos_as); throws ExportError.
    QString export_to(const ExportRequest &request);

    // ---- archive and undo ----
    // After a move: the photos whose files left drop out of the task; how many.
    int drop_moved();
    // Photos an undo brought back join the task again, when they lie in what
    // the task was scanned from, with their results (looked up under the model
    // that made them, else the latest sort's) or, when the cache has none,
    // with the category the log gives and no result; photos whose files the
    // undo took away leave it. How many joined (at least 1 when only some left).
    int take_back(const UndoSummary &summary, const QList<ArchiveLogEntry> &entries);

signals:
    // Burst grouping changed: the marks on the photos are to be drawn again.
    void sig_filing_changed();
    // Marks were stored or could not be: what shows "not saved" is drawn again.
    void sig_unsaved_marks_changed();

private:
    struct UnsavedMark {
        PhotoKey photo;
        QString category;
    };

    QString result_model(const QString &path) const;
    QStringList apply_marks(const QStringList &paths, const QString &category);
    // Takes marks off: each photo back to `restore`'s record of it when
    // given, else to its stored result.
    QStringList apply_clears(const QStringList &paths, const QHash<QString, PhotoRecord> *restore = nullptr);
    // Each path's mark now, empty for none.
    QHash<QString, QString> marks_of(const QStringList &paths) const;
    // Whether the path is one of the task's sources or lies below one (true without sources).
    bool within_sources(const QString &path) const;
    std::optional<PhotoRecord> restored_record(const QString &path, const ArchiveLogEntry *entry) const;

    std::shared_ptr<ThumbCache> m_cache;
    PhotoSet m_photos;
    QStringList m_sources;
    QString m_model;
    bool m_closer = false;
    double m_t_empty;
    double m_t_sure;
    bool m_low_priority = false;
    double m_clip_interval;
    BurstOptions m_bursts;

    QString m_run_model;
    // path -> model identity; kept for photos moved away, so that an undo
    // finds their results again.
    QHash<QString, QString> m_model_of;
    // The records of photos a move took away, as they left.
    QHash<QString, PhotoRecord> m_moved;
    QHash<QString, BurstInfo> m_burst_of;
    mutable QHash<QString, PhotoMetadata> m_metadata;  // filled on first use
    // path -> the mark the label store has not taken yet; kept across tasks.
    // An empty category: a cleared mark the store has not forgotten yet.
    QHash<QString, UnsavedMark> m_unsaved;
    QString m_unsaved_reason;
    std::optional<MarkStep> m_last_marks;
    QHash<QString, PhotoRecord> m_before_marks;  // the photos as they were before the last marks
};


}  // namespace bw
