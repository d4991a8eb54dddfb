/*
 * Keeps the state of a sorting task between runs: the photo list, hand marks still to be written,
 * the model behind each result, and burst groups. Results arrive from the cache through
 * show_cached or from a SortRun through queued signals, and both paths let a pending mark win.
 * Marking changes the list first, queues the label in m_unsaved and tries to write it, so a failed
 * write loses nothing in the task. A regrouping by refresh_filing then derives the categories
 * photos are filed under, which archive and export read. Undo of an archive comes back through
 * take_back, which uses the records drop_moved kept.
 */
#include "core/session/sort_session.h"

#include "core/verdict/categories.h"
#include "core/media/clip_decode.h"
#include "core/media/unreadable_reason.h"
#include "core/detect/detector.h"
#include "core/detect/model_catalog.h"
#include "core/detect/model_ref.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"
#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <cmath>

namespace bw {

// The cache may be null: marks then live only in the photo list, and nothing is queued in
// m_unsaved.
SortSession::SortSession(std::shared_ptr<ThumbCache> cache, QObject *parent)
    : QObject(parent), m_cache(std::move(cache)), m_t_empty(T_EMPTY_DEFAULT), m_t_sure(T_SURE_DEFAULT),
      m_clip_interval(CLIP_SAMPLE_INTERVAL_DEFAULT)
{
}

SortSession::~SortSession() = default;

// Drops what belonged to the previous list, but leaves m_unsaved alone: marks whose write failed
// still wait there for the next retry. Bursts are not regrouped here; m_burst_of stays empty until
// something calls refresh_filing.
void SortSession::load(QList<PhotoRecord> records, const QStringList &sources)
{
    m_last_marks.reset();
    m_before_marks.clear();
    m_sources = sources;
    m_model_of.clear();
    m_moved.clear();
    m_burst_of.clear();
    m_metadata.clear();
    m_photos.reset(std::move(records));
}

// The new sources are kept even when the list takes no record and false is returned, so
// within_sources accepts their folders from then on.
bool SortSession::join(const QList<PhotoRecord> &records, const QStringList &sources)
{
    for (const QString &source : sources)
        if (!m_sources.contains(source))
            m_sources << source;
    if (!m_photos.add(records))
        return false;
    refresh_filing();
    return true;
}

// Fills in photos without a category from the results of the cache's current model and returns how
// many it filled. A cache error midway ends the loop but keeps what was set, and the regrouping
// still runs for it.
int SortSession::show_cached()
{
    if (!m_cache)
        return 0;
    int shown = 0;
    try {
        const QString model = m_cache->current_model();
        if (model.isEmpty())
            return 0;
        const QList<PhotoRecord> records = m_photos.records();  // set_result changes them
        for (const PhotoRecord &r : records) {
            if (r.category)
                continue;
            const std::optional<CachedResult> hit = m_cache->get_result(photo_key(r), model);
            if (!hit || hit->category.isEmpty())
                continue;
            const auto unsaved = m_unsaved.constFind(r.path);
            const bool manual = hit->manual || unsaved != m_unsaved.constEnd();
            const QString category = unsaved != m_unsaved.constEnd() ? unsaved->category : hit->category;
            // The verdict's reason is worked out again by the next sort.
            m_photos.set_result(r.path, category, hit->max_conf,
                                manual ? Reason{Why::manual, std::nullopt, 0.0} : Reason{});
            // Pins the model to the photo, so its boxes are still looked up under the right
            // identity after another model becomes the cache's current one.
            m_model_of.insert(r.path, model);
            ++shown;
        }
    } catch (const CacheError &) {
        // What was read stays; the next sort reads the rest.
    }
    if (shown > 0)
        refresh_filing();
    return shown;
}

std::optional<QString> SortSession::model_path() const
{
    return resolve_model(m_model);
}

// Applies to runs made from now on, to cleared marks and to exports; categories already in the
// list are not worked out again.
void SortSession::set_thresholds(double t_empty, double t_sure)
{
    m_t_empty = t_empty;
    m_t_sure = t_sure;
}

void SortSession::set_bursts(const BurstOptions &bursts)
{
    m_bursts = bursts;
    refresh_filing();
}

// Hands the run its settings as they are now; later setter calls on the session do not reach it.
// The caller starts the run and listens for its end.
SortRun *SortSession::make_sort_run(QObject *parent)
{
    auto *worker = new SortRun(m_photos.records(), m_cache, m_t_empty, m_t_sure, m_low_priority, parent);
    worker->set_model(model_path().value_or(QString()), m_closer);
    worker->set_clip_interval(m_clip_interval);
    // Queued: the model's identity comes before the first result, in order.
    connect(worker, &SortRun::sig_model, this, &SortSession::take_run_model, Qt::QueuedConnection);
    // With `this` as context and a queued connection, the lambda runs on the session's thread
    // while the run emits from its own, so the photo list is not touched from two threads.
    connect(
        worker, &SortRun::sig_result, this,
        [this](const QString &path, const QString &category, double conf, const Reason &reason) {
            take_result(path, category, conf, reason);
        },
        Qt::QueuedConnection);
    return worker;
}

// Returns false, with no model recorded, when the list does not take the result. A marked photo
// keeps its mark as category but still gets the model's confidence.
bool SortSession::take_result(const QString &path, const QString &category, double conf, const Reason &reason)
{
    // A mark not saved yet wins over a model's result, as a stored one does.
    const auto unsaved = m_unsaved.constFind(path);
    const bool marked = unsaved != m_unsaved.constEnd();
    if (!m_photos.set_result(path, marked ? unsaved->category : category, conf,
                             marked ? Reason{Why::manual, std::nullopt, 0.0} : reason))
        return false;
    // Without a known run model an older entry must go, or result_model would name the model of an
    // earlier result.
    if (m_run_model.isEmpty())
        m_model_of.remove(path);
    else
        m_model_of.insert(path, m_run_model);
    return true;
}

QString SortSession::result_model(const QString &path) const
{
    // Results set without a run (a task restored from the cache) are the latest sort's.
    if (m_model_of.contains(path))
        return m_model_of.value(path);
    if (!m_cache)
        return {};
    try {
        return m_cache->current_model();
    } catch (const CacheError &) {
        return {};
    }
}

std::optional<CachedResult> SortSession::stored_result(const QString &path) const
{
    const PhotoRecord *r = m_photos.find(path);
    if (!r || !m_cache)
        return std::nullopt;
    try {
        return m_cache->get_result(photo_key(*r), result_model(path));
    } catch (const CacheError &) {
        return std::nullopt;  // no boxes then; the task still knows the category
    }
}

QStringList SortSession::mark(const QStringList &paths, const QString &category)
{
    // Both snapshots are taken before apply_marks overwrites the records. They replace the
    // previous step only if something changed, so a mark without effect leaves the earlier undo in
    // place.
    MarkStep step{category, marks_of(paths)};
    QHash<QString, PhotoRecord> before;
    for (const QString &path : paths)
        if (const PhotoRecord *r = m_photos.find(path))
            before.insert(path, *r);
    const QStringList changed = apply_marks(paths, category);
    if (!changed.isEmpty()) {
        m_last_marks = std::move(step);
        m_before_marks = std::move(before);
    }
    return changed;
}

QStringList SortSession::clear_marks(const QStringList &paths)
{
    MarkStep step{QString(), marks_of(paths)};
    const QStringList changed = apply_clears(paths);
    if (!changed.isEmpty()) {
        m_last_marks = std::move(step);
        // Undoing a clear only puts marks back, which needs the category alone, so no full records
        // are kept.
        m_before_marks.clear();
    }
    return changed;
}

// An empty string stands for a photo without a hand mark, even if a model gave it a category;
// paths not in the list are left out.
QHash<QString, QString> SortSession::marks_of(const QStringList &paths) const
{
    QHash<QString, QString> out;
    for (const QString &path : paths)
        if (const PhotoRecord *r = m_photos.find(path))
            out.insert(path, m_photos.is_manual(path) ? r->category.value_or(QString()) : QString());
    return out;
}

// Takes back one step only, and is not itself undoable, since the apply functions record no step.
// Photos are grouped by their earlier mark: if A had none and B was marked "x", A goes through
// apply_clears with its old record and B through apply_marks with "x".
QStringList SortSession::undo_last_marks()
{
    if (!m_last_marks)
        return {};
    const MarkStep step = *m_last_marks;
    const QHash<QString, PhotoRecord> before = std::move(m_before_marks);
    m_last_marks.reset();
    m_before_marks.clear();
    QHash<QString, QStringList> by_mark;
    for (auto it = step.before.cbegin(); it != step.before.cend(); ++it)
        by_mark[it.value()].append(it.key());
    QStringList changed;
    for (auto it = by_mark.cbegin(); it != by_mark.cend(); ++it)
        changed += it.key().isEmpty() ? apply_clears(it.value(), &before) : apply_marks(it.value(), it.key());
    return changed;
}

// Removes hand marks and gives each photo its earlier verdict back: from `restore` if it holds the
// photo, else from the model's stored result, else an empty category. Photos without a mark are
// skipped.
QStringList SortSession::apply_clears(const QStringList &paths, const QHash<QString, PhotoRecord> *restore)
{
    QStringList changed;
    for (const QString &path : paths) {
        const PhotoRecord *r = m_photos.find(path);
        if (!r || !m_photos.is_manual(path))
            continue;
        const PhotoKey key = photo_key(*r);
        // An empty category queues the deletion of the stored label, and replaces a mark for the
        // same path that was still waiting.
        if (m_cache)
            m_unsaved.insert(path, UnsavedMark{key, QString()});
        changed << path;
        if (restore && restore->contains(path)) {
            const PhotoRecord &was = restore->value(path);
            m_photos.set_result(path, was.category.value_or(QString()), was.max_conf.value_or(0.0), was.reason);
            continue;
        }
        std::optional<CachedResult> stored;
        if (m_cache) {
            try {
                // Asks the results table directly, because get_result can answer with a hand mark
                // and the label is deleted only after this loop.
                stored = m_cache->results().get(key, result_model(path));
            } catch (const CacheError &) {
            }
        }
        if (stored) {
            // The reason as the detector gave it, where today's thresholds agree with the stored verdict.
            const Verdict v = classify(stored->detections, m_t_empty, m_t_sure);
            m_photos.set_result(path, stored->category, stored->max_conf,
                                v.category == stored->category ? v.reason : Reason{});
        } else {
            m_photos.set_result(path, QString(), 0.0, Reason{});
        }
    }
    if (!changed.isEmpty()) {
        // Labels go before the regrouping: refresh_filing asks the cache for stored marks, and a
        // label still there would count the cleared photo as set by hand.
        retry_unsaved_marks();
        refresh_filing();
    }
    return changed;
}

QStringList SortSession::apply_marks(const QStringList &paths, const QString &category)
{
    const QStringList changed = m_photos.set_category(paths, category);
    // Only changed photos are queued, and only for categories the label store accepts; other
    // categories stay in the task without being written.
    if (m_cache && LabelStore::accepts(category) && !changed.isEmpty()) {
        for (const QString &path : changed)
            m_unsaved.insert(path, UnsavedMark{photo_key(*m_photos.find(path)), category});
        retry_unsaved_marks();
    }
    refresh_filing();
    return changed;
}

// Writes pending marks with one call per category and returns whether none is left. A failing
// category stays queued while the others are still tried. The signal goes out after each attempt,
// successful or not, but not when there was nothing to try.
bool SortSession::retry_unsaved_marks()
{
    if (m_unsaved.isEmpty() || !m_cache)
        return m_unsaved.isEmpty();
    // The groups are copies, so entries can be removed from m_unsaved while the loop walks them.
    QHash<QString, QList<PhotoKey>> by_category;
    for (const UnsavedMark &m : std::as_const(m_unsaved))
        by_category[m.category].append(m.photo);
    for (auto it = by_category.cbegin(); it != by_category.cend(); ++it) {
        try {
            if (it.key().isEmpty()) {
                QStringList paths;
                for (const PhotoKey &photo : it.value())
                    paths << photo.path;
                m_cache->labels().clear(paths);
            } else {
                m_cache->labels().set(it.value(), it.key());
            }
        } catch (const CacheError &e) {
            m_unsaved_reason = m_cache->write_failure_text(e);
            continue;
        }
        for (const PhotoKey &photo : it.value())
            m_unsaved.remove(photo.path);
    }
    if (m_unsaved.isEmpty())
        m_unsaved_reason.clear();
    emit sig_unsaved_marks_changed();
    return m_unsaved.isEmpty();
}

// The reference points into m_metadata, and a later insert may move the entries, so callers copy
// the value at once.
const PhotoMetadata &SortSession::metadata_of(const PhotoRecord &r) const
{
    // Keyed with size and mtime as well: a photo changed since its last scan is read anew.
    const QString key = QStringLiteral("%1\n%2\n%3").arg(r.path).arg(r.size).arg(r.mtime, 0, 'g', 17);
    auto it = m_metadata.find(key);
    if (it == m_metadata.end())
        it = m_metadata.insert(key, cached_metadata(m_cache.get(), r.path, r.size, r.mtime));
    return *it;
}

// Rebuilds bursts and filed categories from scratch. The lists are parallel: index i means the
// same photo in photos, paths, own, metas, info, manual and filed, so none may skip an entry.
void SortSession::refresh_filing()
{
    const QList<PhotoRecord> &photos = m_photos.records();
    QStringList paths, own;
    QList<PhotoMetadata> metas;
    for (const PhotoRecord &r : photos) {
        paths << r.path;
        own << r.category.value_or(QString());
        metas << metadata_of(r);
    }
    const QList<BurstInfo> info = group_bursts(paths, metas, m_bursts.gap_seconds);
    // A frame set by hand keeps its category, whether marked in this task or
    // served from the cache as a label.
    QList<bool> manual(photos.size(), false);
    for (int i = 0; i < photos.size(); ++i) {
        // Only photos in a burst that have a category can matter as hand-set frames, which spares
        // a cache read for the rest.
        if (info[i].id == 0 || own[i].isEmpty())
            continue;
        manual[i] = m_photos.is_manual(paths[i]);
        if (!manual[i]) {
            const std::optional<CachedResult> stored = stored_result(paths[i]);
            manual[i] = stored && stored->manual;
        }
    }
    const QStringList filed = m_bursts.file_together ? burst_categories(own, manual, info) : own;
    m_burst_of.clear();
    // Holds only the photos filed differently from their own category: own x, x, y and filed x, x,
    // x give one entry, the third. With file_together off it is empty, which replaces any earlier
    // differences.
    QHash<QString, QString> differs;
    for (int i = 0; i < photos.size(); ++i) {
        if (info[i].id > 0)
            m_burst_of.insert(paths[i], info[i]);
        if (filed[i] != own[i])
            differs.insert(paths[i], filed[i]);
    }
    m_photos.set_filed(differs);
    emit sig_filing_changed();
}

QList<PhotoRecord> SortSession::filed_records()
{
    // Categories may have changed since the last grouping; filing must see them.
    if (m_bursts.file_together)
        refresh_filing();
    return m_photos.filed(m_photos.sorted());
}

QList<ExportPhoto> SortSession::export_photos()
{
    if (m_bursts.file_together)
        refresh_filing();
    QList<ExportPhoto> out;
    for (const PhotoRecord &r : m_photos.sorted()) {
        ExportPhoto p;
        p.path = r.path;
        // Relies on sorted() returning only records that have a category; the optional is not
        // checked here.
        p.own_category = *r.category;
        p.category = m_photos.shown_category(r.path);
        p.has_result = r.max_conf.has_value();
        p.conf = r.max_conf.value_or(0.0);
        p.manual = m_photos.is_manual(r.path);
        p.reason = reason_code(r.reason.why);
        if (const std::optional<CachedResult> stored = stored_result(r.path)) {
            // Must come before the reason is chosen below: a stored mark also keeps the
            // damaged-file reason from replacing the manual one.
            p.manual = p.manual || stored->manual;
            if (p.has_result) {
                p.detections = stored->detections;
                p.model = model_name_of(result_model(r.path));
            }
            if (p.own_category == CAT_UNREADABLE || (stored->reason == DAMAGED_PARTIAL_REASON && !p.manual))
                p.reason = stored->reason;
        }
        p.meta = metadata_of(r);
        p.burst = m_burst_of.value(r.path);
        out.append(p);
    }
    return out;
}

ExportRequest SortSession::complete_request(ExportRequest request) const
{
    request.bursts = m_bursts;
    request.t_empty = m_t_empty;
    // The model of the next sort is named only where no photo's result names one.
    if (request.model_name.isEmpty()) {
        const std::optional<QString> model = model_path();
        request.model_name = model ? model_display_name(*model) : MODEL_FILE;
    }
    return request;
}

QString SortSession::export_to(const ExportRequest &request)
{
    return export_photos_as(export_photos(), m_photos.records(), complete_request(request));
}

// Finds the dropped photos by difference: with A, B and C listed and B gone from disk, all three
// enter m_moved and A and C leave it again, so B's last record remains for restored_record.
int SortSession::drop_moved()
{
    for (const PhotoRecord &r : m_photos.records())
        m_moved.insert(r.path, r);
    const int dropped = m_photos.drop_missing();
    for (const PhotoRecord &r : m_photos.records())
        m_moved.remove(r.path);
    if (dropped > 0)
        refresh_filing();
    return dropped;
}

// Rebuilds the record of a file an undo brought back, from the record kept when it left, then the
// cache, then the log entry. Gives nothing for a path already listed, without a status or not a
// file.
std::optional<PhotoRecord> SortSession::restored_record(const QString &path, const ArchiveLogEntry *entry) const
{
    const std::optional<platform::FileStatus> st = platform::file_status(path);
    if (m_photos.contains(path) || !st || !platform::PathInfo(path).is_file())
        return std::nullopt;
    // The same status the scanner reads, so the cache knows the file again.
    PhotoRecord r{path, st->size, st->mtime, std::nullopt, std::nullopt, {}};
    // A photo this task moved away comes back as it left, when the file is the same.
    const auto moved = m_moved.constFind(path);
    // The tolerance absorbs rounding: near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so
    // 1e-6 allows about four steps.
    if (moved != m_moved.constEnd() && moved->size == r.size && std::fabs(moved->mtime - r.mtime) < 1e-6)
        return *moved;
    std::optional<CachedResult> stored;
    if (m_cache) {
        try {
            stored = m_cache->get_result(photo_key(r), result_model(path));
        } catch (const CacheError &) {
            // the log still knows the category
        }
    }
    if (stored) {
        // A run cut off before its log: what the latest sort gave, without its reason.
        r.category = stored->category;
        r.max_conf = stored->max_conf;
        if (stored->manual)
            r.reason = Reason{Why::manual, std::nullopt, 0.0};
    } else if (entry && QFileInfo(entry->src).path() == QFileInfo(path).path()) {
        r.category = entry->category;
    }
    return r;
}

// Returns how many photos came back, or 1 when none did but some left the list, so nonzero means
// the list changed.
int SortSession::take_back(const UndoSummary &summary, const QList<ArchiveLogEntry> &entries)
{
    // The undo handles entries in log order and lists each move it brought back
    // (a taken name gives a free one beside it), so the moves that did not fail,
    // in order, pair up with the restored paths.
    QSet<QString> failed_dst;
    for (const PhotoFailure &f : summary.failed)
        failed_dst.insert(f.path);
    QList<const ArchiveLogEntry *> moved_back;
    for (const ArchiveLogEntry &e : entries)
        if (e.action == ACTION_MOVE && !failed_dst.contains(e.dst))
            moved_back.append(&e);

    QList<PhotoRecord> back;
    // The index counts skipped paths too, which keeps the pairing: with moves m0, m1, m2 and m1
    // failed, restored[1] belongs to m2.
    for (qsizetype i = 0; i < summary.restored.size(); ++i) {
        // A photo that comes back outside what the task shows (the task is the
        // archive the undo emptied) is not the task's.
        if (!within_sources(summary.restored[i]))
            continue;
        if (std::optional<PhotoRecord> r = restored_record(summary.restored[i], i < moved_back.size() ? moved_back[i] : nullptr))
            back.append(*r);
    }
    // Files the undo took away (copies deleted, moves taken back out of the
    // task's folder) leave the task: the grid shows what is on disk.
    const bool dropped = drop_moved() > 0;
    // Photos rebuilt from the cache or log get their model pinned here; those still in m_moved are
    // left with the entry they had.
    for (const PhotoRecord &r : std::as_const(back))
        if (!m_moved.contains(r.path) && r.category && m_cache)
            m_model_of.insert(r.path, result_model(r.path));
    if (!m_photos.add(back))
        return dropped ? 1 : 0;
    refresh_filing();
    return int(back.size());
}

bool SortSession::within_sources(const QString &path) const
{
    if (m_sources.isEmpty())
        return true;
    const QString key = platform::path_key(platform::normalize_path(path));
    for (const QString &source : m_sources) {
        const QString root = platform::path_key(platform::normalize_path(source));
        if (key == root)
            return true;
        // The closing separator keeps sibling folders apart: source /p/a covers /p/a/1.jpg but not
        // /p/ab/1.jpg. A root that already ends in one gets no second, which would match nothing.
        const QString prefix = root.endsWith(QLatin1Char('/')) || root.endsWith(QLatin1Char('\\'))
                                   ? root
                                   : root + QDir::separator();
        if (key.startsWith(prefix))
            return true;
    }
    return false;
}

}  // namespace bw
