#pragma once

// Photo metadata (capture time, camera, size, place) per photo as it is, so
// that a second run reads no EXIF. Independent of any model.

#include "core/store/cache_db.h"
#include "core/media/metadata.h"

#include <optional>

namespace bw {

class MetadataStore {
public:
    explicit MetadataStore(CacheDb &db) : m_db(db) {}

    std::optional<PhotoMetadata> get(const PhotoKey &photo);
    void put(const PhotoKey &photo, const PhotoMetadata &md);

private:
    CacheDb &m_db;
};

// Small named values of the program (the model of the latest sort, ...).
class ValueStore {
public:
    explicit ValueStore(CacheDb &db) : m_db(db) {}

    std::optional<QString> get(const QString &key);
    void set(const QString &key, const QString &value);

private:
    CacheDb &m_db;
};

}  // namespace bw
