/*
 * Joins the stores into one cache: opens the cache database and a second one for marks, then
 * answers lookups by laying a hand-set label over the model's stored result. The identity of the
 * current model is itself a stored value, which the shorter get_result and put_result read on each
 * call. It changes through use_model, where pruning old results and recording the new identity
 * share a batch.
 */
#include "core/store/thumbcache.h"

#include "core/base/constants.h"
#include "core/base/i18n.h"
#include "core/store/cache_schema.h"

#include <QDir>
#include <QFileInfo>

namespace bw {

// CACHE_DB is built from CACHE_DIR, so the two must stay in this order: within a file such objects
// are initialised from top to bottom.
const QString CACHE_DIR = user_data_dir();
const QString CACHE_DB = join_path(CACHE_DIR, QStringLiteral("cache.db"));

namespace {

const QString CURRENT_MODEL_KEY = QStringLiteral("model_id");

// The data folder holds more than the cache (logs, settings), so it is made
// whichever file the cache is.
QString made_folder_of(const QString &db_path)
{
    QDir().mkpath(CACHE_DIR);
    QDir().mkpath(QFileInfo(db_path).absolutePath());
    return db_path;
}

}  // namespace

// made_folder_of runs within the initialiser, because m_db opens its file before the constructor's
// body is reached.
ThumbCache::ThumbCache(const QString &db_path, qint64 inline_check_bytes)
    : m_db(made_folder_of(db_path), inline_check_bytes, cache_layout()),
      m_marks_db(marks_path_for(db_path), inline_check_bytes, marks_layout())
{
    try {
        m_labels.take_over_from(m_db);
    } catch (const CacheError &) {
        // Taken over at the next start; the old marks stay where they are.
    }
}

ThumbCache::Batch::~Batch()
{
    if (m_ended)
        return;
    try {
        m_db.end_batch();
    } catch (const CacheError &) {
    }
}

void ThumbCache::Batch::commit()
{
    if (m_ended)
        return;
    // Set before end_batch, which may throw: the destructor then finds the batch ended and does
    // not end it a second time.
    m_ended = true;
    m_db.end_batch();
}

QStringList ThumbCache::take_notices()
{
    QStringList out;
    // Damaged marks come first in the list, then the cache's own notices, then the remaining ones
    // about the marks file.
    const QList<DbNotice> marks = m_marks_db.take_notices();
    for (const DbNotice &n : marks)
        if (n.kind == DbNotice::Kind::SetAsideDamaged)
            out << bw::tr(QStringLiteral("marks_recovered"), QDir::toNativeSeparators(n.aside));
    QList<DbNotice> notices = m_db.take_notices();
    for (const DbNotice &n : marks)
        if (n.kind != DbNotice::Kind::SetAsideDamaged)
            notices << n;
    for (const DbNotice &n : std::as_const(notices)) {
        const QString path = QDir::toNativeSeparators(n.path);
        const QString aside = QDir::toNativeSeparators(n.aside);
        switch (n.kind) {
        case DbNotice::Kind::SetAsideDamaged: out << bw::tr(QStringLiteral("cache_recovered"), aside); break;
        case DbNotice::Kind::SetAsideNewer: out << bw::tr(QStringLiteral("cache_set_aside_newer"), path, aside); break;
        case DbNotice::Kind::ReadOnlyNewer: out << bw::tr(QStringLiteral("cache_read_only_newer"), path); break;
        }
    }
    return out;
}

QString ThumbCache::write_failure_text(const CacheError &e) const
{
    if (m_db.read_only() || m_marks_db.read_only())
        return bw::tr(QStringLiteral("cache_write_read_only"));
    if (m_db.writes_paused() || m_marks_db.writes_paused())
        return bw::tr(QStringLiteral("cache_write_busy"));
    return e.text();
}

std::optional<CachedResult> ThumbCache::get_result(const PhotoKey &photo, const QString &model)
{
    std::optional<CachedResult> result = m_results.get(photo, model);
    const std::optional<QString> label = m_labels.get(photo);
    if (label) {
        // A label without a model result still gives an entry, with confidence 0.0 and no boxes.
        // With a result of confidence 0.9 only category and manual change and the 0.9 stays.
        if (!result)
            result.emplace();
        result->category = *label;
        result->manual = true;
    }
    return result;
}

std::optional<CachedResult> ThumbCache::get_result(const QString &path, qint64 size, double mtime)
{
    return get_result(PhotoKey{path, size, mtime}, current_model());
}

void ThumbCache::put_result(const QString &path, qint64 size, double mtime, const QString &category, double max_conf,
                            const Detections &detections)
{
    CachedResult r;
    r.category = category;
    r.max_conf = max_conf;
    r.detections = detections;
    m_results.put(PhotoKey{path, size, mtime}, current_model(), r);
}

QString ThumbCache::current_model()
{
    return m_values.get(CURRENT_MODEL_KEY).value_or(QString());
}

void ThumbCache::use_model(const QString &model)
{
    // Runs that keep the model write nothing; a switch is one transaction.
    if (current_model() == model)
        return;
    Batch batch(*this);
    m_results.use_model(model);
    m_values.set(CURRENT_MODEL_KEY, model);
    // Called here rather than left to the destructor, which would swallow a failed commit.
    batch.commit();
}

std::optional<QString> ThumbCache::get_meta(const QString &key, const std::optional<QString> &default_value)
{
    const std::optional<QString> value = m_values.get(key);
    return value ? value : default_value;
}

void ThumbCache::set_meta(const QString &key, const QVariant &value)
{
    m_values.set(key, value.toString());
}

}  // namespace bw
