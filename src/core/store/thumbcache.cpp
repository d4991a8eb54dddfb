#include "core/store/thumbcache.h"

#include "core/base/constants.h"

#include <QDir>
#include <QFileInfo>

namespace bw {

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

ThumbCache::ThumbCache(const QString &db_path, qint64 inline_check_bytes)
    : m_db(made_folder_of(db_path), inline_check_bytes)
{
}

std::optional<CachedResult> ThumbCache::get_result(const PhotoKey &photo, const QString &model)
{
    std::optional<QString> label;
    std::optional<CachedResult> result = m_results.get(photo, model, label);
    if (label) {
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
    const Batch batch(*this);
    m_results.use_model(model);
    m_values.set(CURRENT_MODEL_KEY, model);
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
