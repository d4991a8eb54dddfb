#pragma once

#include "core/media/image_decode.h"

#include <QImage>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <deque>

namespace bw {

class ThumbCache;

// A photo as decode_for_screen shows it, a clip by its first frame with film
// marks; at most max_side on the longer side. Null image on failure.
QImage read_reduced(const QString &path, int max_side);

// Background thread that turns (path, mtime) pairs into thumbnails, cache first.
// Owned by ResultGrid; enqueue/clear/stop are called on the GUI thread.
class ThumbLoader : public QThread {
    Q_OBJECT
public:
    // cache may be null (no cache: every thumbnail is decoded from its file).
    explicit ThumbLoader(ThumbCache *cache, QObject *parent = nullptr);
    ~ThumbLoader() override;

    // urgent pairs go to the front: a thumbnail evicted from memory that is on screen again.
    void enqueue(const QString &path, double mtime, bool urgent = false);
    void clear();
    void stop();
    // Stops all further cache use; waits for a cache call in progress. For a loader
    // that outlives shutdown, so that its late write never reaches a closed cache.
    void detach_cache();

    // Number of pairs waiting (not counting one being decoded).
    int pending() const;

    // The work for one photo, on the calling thread: cached JPEG when valid, else a
    // reduced decode stored back into the cache. Null image when the photo cannot be read.
    static QImage load_one(ThumbCache *cache, const QString &path, double mtime);

signals:
    void sig_thumb(const QString &path, const QImage &image, double mtime);

protected:
    void run() override;

private:
    QImage load(const QString &path, double mtime);

    QMutex m_cache_lock;    // guards m_cache itself, held only around one cache call
    ThumbCache *m_cache;
    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    std::deque<QPair<QString, double>> m_queue;
    QSet<QString> m_queued;
    bool m_stop = false;
};

}  // namespace bw
