/*
 * Turns photos and clips into small images, trying the stored JPEG first and decoding the file
 * when that fails. One loading routine takes the cache access as two callbacks, so the static call
 * on the caller's thread and the background thread share the same steps and differ in locking. The
 * thread takes jobs from a queue guarded by one mutex; a second mutex guards the cache pointer, so
 * a slow cache call does not hold up queueing. Results leave the thread through a signal.
 */
#include "ui/thumb_loader.h"

#include "core/media/clip_decode.h"
#include "core/store/thumbcache.h"

#include <QMutexLocker>

#include <algorithm>
#include <functional>

namespace bw {

namespace {

// A clip not sorted yet is shown by its first frame; the sort replaces that
// with its representative frame.
QImage read_clip_thumbnail(const QString &path, int max_side)
{
    ClipOptions options;
    options.times = {0.0};
    options.max_side = max_side;
    const DecodedClip clip = decode_clip(path, options);
    if (clip.frames.empty())
        return {};
    return to_qimage(clip_thumbnail_image(clip.frames.front().image, clip.duration));
}

}  // namespace

QImage read_reduced(const QString &path, int max_side)
{
    if (is_clip(path))
        return read_clip_thumbnail(path, max_side);
    return decode_for_screen(path, max_side).image;
}

namespace {

using GetThumb = std::function<std::optional<QByteArray>()>;
using PutThumb = std::function<void(const QByteArray &)>;

QImage load_thumbnail(const QString &path, const GetThumb &get, const PutThumb &put)
{
    std::optional<QByteArray> cached;
    try {
        cached = get();
    } catch (const CacheError &) {
        cached.reset();  // a failing cache is a miss
    }
    if (cached && !cached->isEmpty()) {
        QImage image;
        if (image.loadFromData(*cached, "JPEG") && !image.isNull())
            return image;
        // A broken stored thumbnail is replaced by a fresh one below.
    }

    const QImage image = read_reduced(path, THUMB_STORE_MAX);
    if (image.isNull())
        return {};
    try {
        const QByteArray jpeg = thumbnail_jpeg(image);
        if (!jpeg.isEmpty())
            put(jpeg);
    } catch (const std::exception &) {
        // Storing is a convenience; the photo is shown all the same.
    }
    return image;
}

}  // namespace

ThumbLoader::ThumbLoader(ThumbCache *cache, QObject *parent) : QThread(parent), m_cache(cache) {}

ThumbLoader::~ThumbLoader()
{
    // The thread's loop ends only once m_stop is set, so waiting without this call would never
    // return. The wait still lasts until a decode in progress has finished.
    stop();
    wait();
}

void ThumbLoader::enqueue(const QString &path, double mtime, bool urgent)
{
    QMutexLocker lock(&m_mutex);
    // A path that is already waiting keeps its place and its first mtime, even when it is now
    // asked for urgently. After stop() new pairs are dropped.
    if (m_stop || m_queued.contains(path))
        return;
    m_queued.insert(path);
    // Urgent pairs overtake each other too: if A and then B are queued as urgent, B is loaded
    // first.
    if (urgent)
        m_queue.emplace_front(path, mtime);
    else
        m_queue.emplace_back(path, mtime);
    m_wake.wakeOne();
}

void ThumbLoader::clear()
{
    QMutexLocker lock(&m_mutex);
    m_queue.clear();
    m_queued.clear();
}

void ThumbLoader::stop()
{
    QMutexLocker lock(&m_mutex);
    m_stop = true;
    m_queue.clear();
    m_queued.clear();
    m_wake.wakeAll();
}

void ThumbLoader::detach_cache()
{
    QMutexLocker lock(&m_cache_lock);
    m_cache = nullptr;
}

int ThumbLoader::pending() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_queue.size());
}

QImage ThumbLoader::load_one(ThumbCache *cache, const QString &path, double mtime)
{
    return load_thumbnail(
        path,
        [&]() -> std::optional<QByteArray> {
            if (!cache)
                return std::nullopt;
            return cache->thumbs().get(path, mtime);
        },
        [&](const QByteArray &jpeg) {
            if (cache)
                cache->thumbs().put(path, mtime, jpeg);
        });
}

QImage ThumbLoader::load(const QString &path, double mtime)
{
    return load_thumbnail(
        path,
        [&]() -> std::optional<QByteArray> {
            // Each callback takes the lock for itself, so it is free during the decode between
            // them. detach_cache() then waits for one cache call at most, and a detach during the
            // decode turns the later store into a no-op.
            QMutexLocker lock(&m_cache_lock);
            if (!m_cache)
                return std::nullopt;
            return m_cache->thumbs().get(path, mtime);
        },
        [&](const QByteArray &jpeg) {
            QMutexLocker lock(&m_cache_lock);
            if (m_cache)
                m_cache->thumbs().put(path, mtime, jpeg);
        });
}

void ThumbLoader::run()
{
    for (;;) {
        QPair<QString, double> job;
        {
            QMutexLocker lock(&m_mutex);
            if (m_stop)
                return;
            if (m_queue.empty()) {
                // Woken without work (clear, spurious): just look again.
                m_wake.wait(&m_mutex);
                continue;
            }
            job = m_queue.front();
            m_queue.pop_front();
            // Removed as soon as the job is taken, so the same path can be queued again while it
            // is being decoded.
            m_queued.remove(job.first);
        }
        QImage image;
        try {
            image = load(job.first, job.second);
        } catch (...) {
            continue;  // out of memory on one odd file must not end the loader
        }
        if (!image.isNull())
            emit sig_thumb(job.first, image, job.second);
    }
}

}  // namespace bw
