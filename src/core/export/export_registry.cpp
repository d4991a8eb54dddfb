/*
 * Holds the process-wide list of export formats and answers questions about it: lookup by id, the
 * choices and the help text. The built-in formats are added when the list is first used, so later
 * registrations come after them. Readers work on a copied list of pointers and hold the lock only
 * while copying.
 */
#include "core/export/exporters.h"

#include <QMutex>
#include <QMutexLocker>

#include <vector>

namespace bw {

// The built-in formats, each made in its own file.
std::unique_ptr<const Exporter> make_csv_exporter();
std::unique_ptr<const Exporter> make_detailed_csv_exporter();
std::unique_ptr<const Exporter> make_megadetector_exporter();
std::unique_ptr<const Exporter> make_camtrap_dp_exporter();

namespace {

// The lock guards formats. Entries are never removed and each lives on the heap, so pointers
// handed out stay valid when the vector grows.
struct Registry {
    QMutex lock;
    std::vector<std::unique_ptr<const Exporter>> formats;

    Registry()
    {
        // The order of the menu and the help.
        formats.push_back(make_csv_exporter());
        formats.push_back(make_detailed_csv_exporter());
        formats.push_back(make_megadetector_exporter());
        formats.push_back(make_camtrap_dp_exporter());
    }
};

Registry &registry()
{
    // Built on the first call; C++ guarantees that this happens once even when threads meet here.
    static Registry r;
    return r;
}

}  // namespace

QList<const Exporter *> exporters()
{
    Registry &r = registry();
    QMutexLocker locker(&r.lock);
    QList<const Exporter *> out;
    for (const auto &e : r.formats)
        out << e.get();
    return out;
}

const Exporter *find_exporter(const QString &id)
{
    for (const Exporter *e : exporters()) {
        if (e->id() == id)
            return e;
    }
    return nullptr;
}

bool register_exporter(std::unique_ptr<const Exporter> exporter)
{
    if (!exporter || find_exporter(exporter->id()))
        return false;
    Registry &r = registry();
    // Locked only after find_exporter has returned, because that call takes the same mutex and a
    // QMutex cannot be locked twice by one thread.
    QMutexLocker locker(&r.lock);
    r.formats.push_back(std::move(exporter));
    return true;
}

QStringList export_format_ids()
{
    QStringList ids;
    for (const Exporter *e : exporters())
        ids << e->id();
    return ids;
}

QString export_format_choices()
{
    QStringList ids = export_format_ids();
    if (ids.isEmpty())
        return {};
    for (QString &id : ids) {
        if (id == FORMAT_CSV)
            id += QStringLiteral(" (default)");
    }
    // Taking the last id off leaves the ones to join with commas: a, b, c become "a, b or c". A
    // single id leaves the list empty and is returned alone.
    const QString last = ids.takeLast();
    return ids.isEmpty() ? last : ids.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

QString export_formats_help(int indent)
{
    // Descriptions line up two spaces after the longest id. With a longest id of 12 characters the
    // column is 14 wide, so "csv" gets 11 spaces.
    qsizetype width = 0;
    const QList<const Exporter *> all = exporters();
    for (const Exporter *e : all)
        width = std::max(width, e->id().size());
    QStringList lines;
    for (const Exporter *e : all)
        lines << QString(indent, QLatin1Char(' ')) + e->id().leftJustified(width + 2) + e->description();
    return lines.join(QLatin1Char('\n'));
}

}  // namespace bw
