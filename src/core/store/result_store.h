#pragma once

// Detection results per photo and model identity (see model_identity), so
// that switching models and back serves each model's own results.

#include "core/store/cache_db.h"
#include "core/verdict/detection.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace bw {

struct CachedResult {
    QString category;
    double max_conf = 0.0;
    Detections detections;
    bool manual = false;  // the category was set by hand (see LabelStore)
    QString reason;       // why the photo is Unreadable, as unreadable_reason_id gives it; else empty
};

// Compact JSON of a detection list as stored in the cache
// ([{"label": "animal", "conf": 0.9, "box": [1.0, 2.0, 3.0, 4.0], "area_ratio": 0.5}]);
// a clip's detections add "t", the frame time in seconds.
QByteArray detections_to_json(const Detections &detections);
// Lenient reader: anything that is not a JSON array of objects gives what it can,
// invalid text gives an empty list. Missing fields take Detection's defaults.
Detections detections_from_json(const QByteArray &json);

class ResultStore {
public:
    explicit ResultStore(CacheDb &db) : m_db(db) {}

    // The result `model` gave for the photo as it is (size and mtime match).
    std::optional<CachedResult> get(const PhotoKey &photo, const QString &model);
    // Stores or replaces the photo's result of `model`; `manual` is not stored.
    void put(const PhotoKey &photo, const QString &model, const CachedResult &result);
    // Deletes the results of every model.
    void clear();

    // Notes that runs switch to `model` now. The results of models other than
    // the KEPT_MODELS most recently switched to are deleted, so that the file
    // does not grow with every model, closer look and engine revision tried.
    void use_model(const QString &model);
    static constexpr int KEPT_MODELS = 4;

private:
    // The result in the six columns from `first` on, when it is the photo's; its
    // detections text is left in `detections` to be read outside the lock.
    static std::optional<CachedResult> from_row(sqlite3_stmt *s, int first, const PhotoKey &photo,
                                                QByteArray &detections);
    static void read_detections(std::optional<CachedResult> &result, const QByteArray &detections);

    CacheDb &m_db;
};

}  // namespace bw
