#pragma once

// The photos of the current task, the one place that knows their categories.
// The window's grid and commands and the command-line tool all act on it.

#include "core/media/scanner.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace bw {

class PhotoSet : public QObject {
    Q_OBJECT
public:
    explicit PhotoSet(QObject *parent = nullptr);

    // Replaces the task; records are kept in path order, a repeated path once.
    void reset(QList<PhotoRecord> records);
    // Joins records whose paths are not in the task yet; false when none was new.
    bool add(const QList<PhotoRecord> &records);
    // Drops the records whose files are gone (after a move); the number dropped.
    int drop_missing();

    const QList<PhotoRecord> &records() const { return m_records; }
    qsizetype size() const { return m_records.size(); }
    bool empty() const { return m_records.isEmpty(); }
    bool contains(const QString &path) const { return m_index.contains(path); }
    // nullptr for a path outside the task; valid until the set next changes.
    const PhotoRecord *find(const QString &path) const;
    QStringList paths() const;

    // A sorting result with its reason; false for a path outside the task. A
    // result whose reason is a hand mark keeps the photo marked manual.
    bool set_result(const QString &path, const QString &category, double conf, const Reason &reason = {});
    // Categories set by hand: the confidence stays, the photo is marked manual.
    // Paths outside the task are skipped; the paths changed are returned.
    QStringList set_category(const QStringList &paths, const QString &category);
    bool is_manual(const QString &path) const { return m_manual.contains(path); }

    // Records that have a category, in path order.
    QList<PhotoRecord> sorted() const;
    // Photos per category by their own category: every category, zero included.
    QHash<QString, int> counts() const { return m_counts; }
    int sorted_count() const;

    // Where photos are filed and shown when that differs from their own category
    // (a burst filed together): path -> category, replacing the previous table.
    void set_filed(const QHash<QString, QString> &filed);
    // The category a photo is shown and filed under; empty while it has none.
    QString shown_category(const QString &path) const;
    // Photos per category by their shown category.
    int shown_count(const QString &category) const { return m_shown_counts.value(category, 0); }
    QHash<QString, int> shown_counts() const { return m_shown_counts; }
    // The records with their filed categories.
    QList<PhotoRecord> filed(const QList<PhotoRecord> &records) const;

signals:
    // The task's photos changed as a whole: a new task, photos gone or back.
    void sig_reset();
    // One photo's category or confidence changed; `old_shown` and `new_shown`
    // are the categories it was and is shown under.
    void sig_changed(const QString &path, const QString &old_shown, const QString &new_shown);

private:
    void rebuild_index();
    void recount();
    void count(const QString &category, QHash<QString, int> &counts, int delta);
    // Applies a change to record `i` and tells the views.
    void change(qsizetype i, const QString &category, double conf, bool conf_known);

    QList<PhotoRecord> m_records;  // path order
    QHash<QString, qsizetype> m_index;
    QSet<QString> m_manual;
    QHash<QString, QString> m_filed;
    QHash<QString, int> m_counts;
    QHash<QString, int> m_shown_counts;
};

}  // namespace bw
