#pragma once

// Results of the sort's later stages (a classifier on the boxes, ...) per
// photo as it is and per stage identity, so that switching a stage's model
// away and back serves its earlier results. Each stage decides the bytes.

#include "core/store/cache_db.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace bw {

class StageStore {
public:
    explicit StageStore(CacheDb &db) : m_db(db) {}

    // What the stage of this identity stored for the photo as it is (size and mtime match).
    std::optional<QByteArray> get(const PhotoKey &photo, const QString &identity);
    void put(const PhotoKey &photo, const QString &identity, const QByteArray &data);

private:
    CacheDb &m_db;
};

}  // namespace bw
