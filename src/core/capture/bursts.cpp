/*
 * Sorts the photos that have a camera time by folder, camera and time, cuts the sorted row where
 * the folder or camera changes or the pause is too long, and numbers what remains in groups of two
 * or more. Results are written back through the input index, so callers keep their own order.
 * burst_categories() then uses those ids to pool the categories of a burst and hand the strongest
 * to its frames.
 */
#include "core/capture/bursts.h"

#include "core/verdict/categories.h"

#include <QFileInfo>
#include <QHash>

#include <algorithm>

namespace bw {

QList<BurstInfo> group_bursts(const QStringList &paths, const QList<PhotoMetadata> &metadata, double gap_seconds)
{
    // Photos past the end of the shorter list keep the default BurstInfo with id 0.
    const int n = int(std::min(paths.size(), metadata.size()));
    QList<BurstInfo> out(paths.size());
    struct Key {
        QString folder;
        QString camera;
        qint64 ms;
        int index;
    };
    QList<Key> keys;
    for (int i = 0; i < n; ++i) {
        const PhotoMetadata &md = metadata[i];
        if (!md.camera_time())
            continue;
        keys.append(Key{QFileInfo(paths[i]).absolutePath(), md.camera(), md.taken.toMSecsSinceEpoch(), i});
    }
    std::sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        if (a.folder != b.folder)
            return a.folder < b.folder;
        if (a.camera != b.camera)
            return a.camera < b.camera;
        if (a.ms != b.ms)
            return a.ms < b.ms;
        // Equal times fall back to input order; std::sort alone would leave their order open.
        return a.index < b.index;
    });
    const qint64 gap_ms = qint64(std::max(0.0, gap_seconds) * 1000.0 + 0.5);
    int next_id = 1;
    int start = 0;
    for (int i = 1; i <= keys.size(); ++i) {
        // The gap counts from the frame before, not from the first: with 10 s, times 0, 8 and 16
        // make one burst. The extra pass at i == keys.size() closes the last group.
        const bool same = i < keys.size() && keys[i].folder == keys[i - 1].folder &&
                          keys[i].camera == keys[i - 1].camera && keys[i].ms - keys[i - 1].ms <= gap_ms;
        if (same)
            continue;
        const int size = i - start;
        if (size >= 2) {
            for (int k = start; k < i; ++k)
                out[keys[k].index] = BurstInfo{next_id, k - start + 1, size};
            ++next_id;
        }
        start = i;
    }
    return out;
}

QString strongest_category(const QStringList &categories)
{
    static const QStringList order = {CAT_ANIMAL, CAT_PERSON, CAT_VEHICLE, CAT_REVIEW, CAT_EMPTY};
    int best = int(order.size());
    for (const QString &c : categories) {
        const int rank = int(order.indexOf(c));
        if (rank >= 0 && rank < best)
            best = rank;
    }
    return best < order.size() ? order[best] : QString();
}

QStringList burst_categories(const QStringList &own, const QList<bool> &manual, const QList<BurstInfo> &bursts)
{
    QHash<int, QStringList> members;
    for (int i = 0; i < own.size() && i < bursts.size(); ++i) {
        if (bursts[i].id > 0)
            members[bursts[i].id].append(own[i]);
    }
    QStringList out = own;
    for (int i = 0; i < own.size() && i < bursts.size(); ++i) {
        // Frames set by hand keep their category but still count in the pool, which was filled
        // from `own` above.
        if (bursts[i].id == 0 || manual.value(i) || own[i].isEmpty() || own[i] == CAT_UNREADABLE)
            continue;
        const QString strongest = strongest_category(members.value(bursts[i].id));
        if (!strongest.isEmpty())
            out[i] = strongest;
    }
    return out;
}

}  // namespace bw
