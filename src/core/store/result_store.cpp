/*
 * Caches each model's verdict on a photo, keyed by path and model and valid while the photo's size
 * and mtime match. Detections travel as JSON text in one column: built before the write, and
 * parsed after the read has ended. A second table notes when each model was last used, and
 * use_model drops the results of all but the most recently used ones.
 */
#include "core/store/result_store.h"

#include "core/base/text_formats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <sqlite3.h>

namespace bw {

namespace {

// from_row reads these six columns by position, so their order has to stay as it is.
const char *const SQL_GET =
    "SELECT size, mtime, category, max_conf, detections, reason FROM model_results WHERE path=? AND model=?";
const char *const SQL_PUT =
    "INSERT OR REPLACE INTO model_results (path,model,size,mtime,category,max_conf,detections,reason,scanned_at) "
    "VALUES (?,?,?,?,?,?,?,?,?)";
const char *const SQL_CLEAR = "DELETE FROM model_results";
const char *const SQL_USE_MODEL = "INSERT OR REPLACE INTO result_models (model, used_at) VALUES (?,?)";
const char *const SQL_COUNT_MODELS = "SELECT COUNT(*) FROM result_models";
// Also removes results of a model that has no row in result_models.
const char *const SQL_PRUNE_RESULTS =
    "DELETE FROM model_results WHERE model NOT IN (SELECT model FROM result_models ORDER BY used_at DESC LIMIT ?)";
const char *const SQL_PRUNE_MODELS =
    "DELETE FROM result_models WHERE model NOT IN (SELECT model FROM result_models ORDER BY used_at DESC LIMIT ?)";

}  // namespace

// The keys written here are those detections_from_json looks up; a renamed key would make stored
// rows fall back to defaults.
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
        // Left out when there is no frame time, so the reader can tell that from a time of 0.
        if (d.frame_time) {
            out += ", \"t\": ";
            out += json_number(*d.frame_time);
        }
        out += '}';
    }
    out += ']';
    return out;
}

// Tolerant by design of its checks: text that is not a JSON array gives an empty list, entries
// that are not objects are skipped, and missing fields get defaults.
Detections detections_from_json(const QByteArray &json)
{
    Detections out;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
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
        // A box with fewer than four numbers leaves the rest as Detection initialises them; extra
        // numbers are ignored.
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

// The six result columns may start anywhere in the row, at index first. The raw JSON is handed out
// through detections, which is set only when the row matches the photo.
std::optional<CachedResult> ResultStore::from_row(sqlite3_stmt *s, int first, const PhotoKey &photo,
                                                  QByteArray &detections)
{
    // A NULL size counts as no result, before the comparison with the photo is made.
    if (sqlite3_column_type(s, first) == SQLITE_NULL || !sql::same_file(s, first, photo))
        return std::nullopt;
    CachedResult r;
    r.category = sql::column_text(s, first + 2);
    r.max_conf = sqlite3_column_double(s, first + 3);
    detections = sql::column_bytes(s, first + 4);
    r.reason = sql::column_text(s, first + 5);
    return r;
}

// Parsed outside the lock: other threads need not wait for it.
void ResultStore::read_detections(std::optional<CachedResult> &result, const QByteArray &detections)
{
    // A row without detections text is treated as an empty list.
    if (result)
        result->detections = detections_from_json(detections.isEmpty() ? QByteArrayLiteral("[]") : detections);
}

std::optional<CachedResult> ResultStore::get(const PhotoKey &photo, const QString &model)
{
    QByteArray detections;
    std::optional<CachedResult> r = m_db.read([&]() -> std::optional<CachedResult> {
        sql::Use s(m_db.prepare(SQL_GET));
        sql::bind_path(s.get(), 1, photo.path);
        sql::bind_text(s.get(), 2, model);
        if (!m_db.row(s.get(), "get_result"))
            return std::nullopt;
        return from_row(s.get(), 0, photo, detections);
    });
    read_detections(r, detections);
    return r;
}

void ResultStore::put(const PhotoKey &photo, const QString &model, const CachedResult &result)
{
    // Serialised before the write, so the database is not held for it.
    const QByteArray json = detections_to_json(result.detections);
    m_db.write([&] {
        sql::Use s(m_db.prepare(SQL_PUT));
        sql::bind_path(s.get(), 1, photo.path);
        sql::bind_text(s.get(), 2, model);
        sqlite3_bind_int64(s.get(), 3, photo.size);
        sqlite3_bind_double(s.get(), 4, photo.mtime);
        sql::bind_text(s.get(), 5, result.category);
        sqlite3_bind_double(s.get(), 6, result.max_conf);
        sqlite3_bind_text(s.get(), 7, json.constData(), int(json.size()), SQLITE_TRANSIENT);
        // An empty reason is left unbound and stored as NULL.
        if (!result.reason.isEmpty())
            sql::bind_text(s.get(), 8, result.reason);
        sqlite3_bind_double(s.get(), 9, sql::now_seconds());
        m_db.run(s.get(), "put_result");
    });
}

// Removes the results of every model; the record of used models stays.
void ResultStore::clear()
{
    m_db.write([&] {
        sql::Use s(m_db.prepare(SQL_CLEAR));
        m_db.run(s.get(), "clear_results");
    });
}

// Stamps the model as used now before pruning, so it normally ranks newest and keeps its results.
void ResultStore::use_model(const QString &model)
{
    m_db.write([&] {
        {
            sql::Use s(m_db.prepare(SQL_USE_MODEL));
            sql::bind_text(s.get(), 1, model);
            sqlite3_bind_double(s.get(), 2, sql::now_seconds());
            m_db.run(s.get(), "use_model");
        }
        qint64 models = 0;
        {
            sql::Use s(m_db.prepare(SQL_COUNT_MODELS));
            // COUNT(*) yields a row even for an empty table, so getting none is a failure.
            if (!m_db.row(s.get(), "use_model"))
                m_db.fail("use_model");
            models = sqlite3_column_int64(s.get(), 0);
        }
        // Leaves only the lambda. The usual case ends here without running the deletes.
        if (models <= KEPT_MODELS)
            return;
        // Both deletes pick the kept models by the same ranking. With a limit of 3 and four models
        // noted, the one used longest ago loses its results and its entry.
        for (const char *prune : {SQL_PRUNE_RESULTS, SQL_PRUNE_MODELS}) {
            sql::Use s(m_db.prepare(prune));
            sqlite3_bind_int(s.get(), 1, KEPT_MODELS);
            m_db.run(s.get(), "use_model");
        }
    }, CacheDb::Statements::Several);
}

}  // namespace bw
