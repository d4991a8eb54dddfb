/*
 * Keeps the task's records in path order, with an index from path to position, the set of hand
 * marks, the table of filed categories and two tallies: by own category and by shown category.
 * Changes to the set of photos rebuild the index, then the tallies, and emit sig_reset. Changes to
 * one photo go through change(), which adjusts both tallies by the difference and emits
 * sig_changed. set_filed() touches only what is shown, so it leaves the own tally alone.
 */
#include "core/session/photo_set.h"

#include "core/verdict/categories.h"
#include "platform/platform.h"

#include <QFileInfo>

#include <algorithm>

namespace bw {

namespace {

QString own_category(const PhotoRecord &r)
{
    // A record without a category and one with an empty category count alike as unsorted.
    return r.category.value_or(QString());
}

bool by_path(const PhotoRecord &a, const PhotoRecord &b)
{
    return a.path < b.path;
}

}  // namespace

PhotoSet::PhotoSet(QObject *parent) : QObject(parent)
{
    recount();
}

void PhotoSet::reset(QList<PhotoRecord> records)
{
    // The stable sort keeps records of equal path in the order given, so the first of them is the
    // one that stays.
    std::stable_sort(records.begin(), records.end(), by_path);
    records.erase(std::unique(records.begin(), records.end(),
                              [](const PhotoRecord &a, const PhotoRecord &b) { return a.path == b.path; }),
                  records.end());
    m_records = std::move(records);
    m_manual.clear();
    for (const PhotoRecord &r : std::as_const(m_records))
        if (r.reason.why == Why::manual)
            m_manual.insert(r.path);
    // The filed table belongs to the task before; left in place, it would decide the shown
    // categories counted below.
    m_filed.clear();
    // The index comes before the tallies: recount() looks records up through shown_category() and
    // find().
    rebuild_index();
    recount();
    emit sig_reset();
}

bool PhotoSet::add(const QList<PhotoRecord> &records)
{
    bool added = false;
    for (const PhotoRecord &r : records) {
        if (m_index.contains(r.path))
            continue;
        // The -1 is only a placeholder and no valid position; nothing may look a record up until
        // rebuild_index() has run below.
        m_index.insert(r.path, -1);  // a repeated path in `records` joins once
        m_records.append(r);
        if (r.reason.why == Why::manual)
            m_manual.insert(r.path);
        added = true;
    }
    if (!added)
        return false;
    // Sorting moves records already in the task too, so the whole index is made anew, not just the
    // new entries.
    std::stable_sort(m_records.begin(), m_records.end(), by_path);
    rebuild_index();
    recount();
    emit sig_reset();
    return true;
}

int PhotoSet::drop_missing()
{
    const qsizetype before = m_records.size();
    m_records.removeIf([](const PhotoRecord &r) { return !platform::PathInfo(r.path).exists(); });
    const int dropped = int(before - m_records.size());
    if (dropped == 0)
        return 0;
    rebuild_index();
    // Prunes against the index just rebuilt. An entry left behind would apply again if the photo
    // later rejoined through add(). erase() returns the next iterator, so the loop header does not
    // advance.
    for (auto it = m_filed.begin(); it != m_filed.end();)
        it = m_index.contains(it.key()) ? std::next(it) : m_filed.erase(it);
    for (auto it = m_manual.begin(); it != m_manual.end();)
        it = m_index.contains(*it) ? std::next(it) : m_manual.erase(it);
    recount();
    emit sig_reset();
    return dropped;
}

const PhotoRecord *PhotoSet::find(const QString &path) const
{
    const auto it = m_index.constFind(path);
    return it == m_index.constEnd() ? nullptr : &m_records[*it];
}

QStringList PhotoSet::paths() const
{
    QStringList out;
    out.reserve(m_records.size());
    for (const PhotoRecord &r : m_records)
        out.append(r.path);
    return out;
}

bool PhotoSet::set_result(const QString &path, const QString &category, double conf, const Reason &reason)
{
    const auto it = m_index.constFind(path);
    if (it == m_index.constEnd())
        return false;
    // A new result replaces a mark made by hand, as it does in the cache; a
    // mark served from the cache comes as a result whose reason is the mark.
    if (reason.why == Why::manual)
        m_manual.insert(path);
    else
        m_manual.remove(path);
    // Set before change(), so that a slot called directly by sig_changed already reads the new
    // reason.
    m_records[*it].reason = reason;
    change(*it, category, conf, true);
    return true;
}

QStringList PhotoSet::set_category(const QStringList &paths, const QString &category)
{
    QStringList changed;
    for (const QString &path : paths) {
        const auto it = m_index.constFind(path);
        if (it == m_index.constEnd())
            continue;
        m_manual.insert(path);
        m_records[*it].reason = Reason{Why::manual, std::nullopt, 0.0};
        // The 0.0 is not used, as conf_known is false: the stored confidence stays, unless an
        // empty category clears it. A path in the task is returned even when it had this category
        // before.
        change(*it, category, 0.0, false);
        changed.append(path);
    }
    return changed;
}

// The one place where a single record's category and confidence change; the old values are read
// first, as the tallies and the signal need them. For a photo of own category A but filed under B,
// a change to C takes one from A and adds one to C, while B loses and regains one; the signal
// still goes out, with B as both old and new.
void PhotoSet::change(qsizetype i, const QString &category, double conf, bool conf_known)
{
    PhotoRecord &r = m_records[i];
    const QString old_own = own_category(r);
    const QString old_shown = shown_category(r.path);
    // -1.0 stands for no confidence, so that gaining or losing one shows up as a change below.
    const double old_conf = r.max_conf.value_or(-1.0);
    if (category.isEmpty()) {
        // back to unsorted: a mark taken off a photo that was never sorted
        r.category.reset();
        r.max_conf.reset();
    } else {
        r.category = category;
        if (conf_known)
            r.max_conf = conf;
    }
    count(old_own, m_counts, -1);
    count(category, m_counts, +1);
    const QString new_shown = shown_category(r.path);
    count(old_shown, m_shown_counts, -1);
    count(new_shown, m_shown_counts, +1);
    if (old_own != category || old_shown != new_shown || old_conf != r.max_conf.value_or(-1.0))
        emit sig_changed(r.path, old_shown, new_shown);
}

QList<PhotoRecord> PhotoSet::sorted() const
{
    QList<PhotoRecord> out;
    for (const PhotoRecord &r : m_records)
        if (!own_category(r).isEmpty())
            out.append(r);
    return out;
}

int PhotoSet::sorted_count() const
{
    int n = 0;
    for (int v : m_counts)
        n += v;
    return n;
}

void PhotoSet::set_filed(const QHash<QString, QString> &filed)
{
    // Photos in the old table or the new one may change what they are shown under; the others
    // cannot.
    QSet<QString> touched;
    for (auto it = m_filed.constBegin(); it != m_filed.constEnd(); ++it)
        touched.insert(it.key());
    for (auto it = filed.constBegin(); it != filed.constEnd(); ++it)
        if (m_index.contains(it.key()))
            touched.insert(it.key());
    // Has to be read before m_filed is cleared. With p and q both of own category A, replacing {p:
    // B} by {q: B} shows p under A again and q under B.
    QHash<QString, QString> old_shown;
    for (const QString &path : std::as_const(touched))
        old_shown.insert(path, shown_category(path));
    m_filed.clear();
    for (auto it = filed.constBegin(); it != filed.constEnd(); ++it)
        if (m_index.contains(it.key()))
            m_filed.insert(it.key(), it.value());
    // Signals start only once the new table is complete, so a slot asking for any photo's shown
    // category gets the final answer.
    for (auto it = old_shown.constBegin(); it != old_shown.constEnd(); ++it) {
        const QString now = shown_category(it.key());
        if (now == *it)
            continue;
        count(*it, m_shown_counts, -1);
        count(now, m_shown_counts, +1);
        emit sig_changed(it.key(), *it, now);
    }
}

QString PhotoSet::shown_category(const QString &path) const
{
    // The filed category wins over the photo's own; a path outside the task gives an empty string.
    const auto filed = m_filed.constFind(path);
    if (filed != m_filed.constEnd())
        return *filed;
    const PhotoRecord *r = find(path);
    return r ? own_category(*r) : QString();
}

QList<PhotoRecord> PhotoSet::filed(const QList<PhotoRecord> &records) const
{
    // Works on a copy: the set's own records keep their own categories, and records without an
    // entry pass through unchanged.
    QList<PhotoRecord> out = records;
    for (PhotoRecord &r : out) {
        const auto it = m_filed.constFind(r.path);
        if (it != m_filed.constEnd())
            r.category = *it;
    }
    return out;
}

// Needed after each sort or removal, since positions in m_records shift.
void PhotoSet::rebuild_index()
{
    m_index.clear();
    m_index.reserve(m_records.size());
    for (qsizetype i = 0; i < m_records.size(); ++i)
        m_index.insert(m_records[i].path, i);
}

void PhotoSet::recount()
{
    m_counts.clear();
    m_shown_counts.clear();
    // The zero entries are required, not just for display: count() adjusts existing entries and
    // never adds one.
    for (const QString &cat : ALL_CATS) {
        m_counts.insert(cat, 0);
        m_shown_counts.insert(cat, 0);
    }
    for (const PhotoRecord &r : std::as_const(m_records)) {
        count(own_category(r), m_counts, +1);
        count(shown_category(r.path), m_shown_counts, +1);
    }
}

void PhotoSet::count(const QString &category, QHash<QString, int> &counts, int delta)
{
    const auto it = counts.find(category);
    if (it != counts.end())
        *it += delta;  // only the known categories are counted
}

}  // namespace bw
