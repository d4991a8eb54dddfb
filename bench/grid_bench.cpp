// Usage: grid_bench [photo folder]
// Prints how long the result grid takes for a large task and how fast thumbnails of
// real photos appear, cold and from the cache. Run from build/bin; the photo part
// needs ../shared/data/traps beside the project and is skipped without it.

#include "core/verdict/categories.h"
#include "core/session/photo_set.h"
#include "core/media/scanner.h"
#include "core/store/thumbcache.h"
#include "ui/result_grid.h"
#include "ui/thumb_loader.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextStream>

#if defined(__unix__)
#include <sys/resource.h>
#endif

#include <cstdio>

using namespace bw;

namespace {

constexpr int LARGE = 20000;
constexpr int REAL = 500;

long peak_rss_mb()
{
#if defined(__unix__)
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
#else
    return -1;
#endif
}

void settle()
{
    // Lets queued insertions and the batched layout run, as the event loop would.
    for (int i = 0; i < 200; ++i)
        QCoreApplication::processEvents();
}

double ms(QElapsedTimer &t)
{
    const double v = t.nsecsElapsed() / 1e6;
    t.restart();
    return v;
}

// The shared photos sit beside the project: build-x/bin/../../../shared.
QString find_traps(const QStringList &args)
{
    if (args.size() > 1)
        return args[1];
    const QString beside = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../../../shared/data/traps");
    return QDir(beside).exists() ? beside : QString();
}

// Shows `paths` in a new grid over `cache`; returns ms until every one has its thumbnail.
double time_thumbnails(ThumbCache *cache, const QStringList &paths, const QList<double> &mtimes, int *shown)
{
    PhotoSet set;
    ResultGrid grid(cache, &set);
    grid.resize(1280, 800);
    grid.show();
    QElapsedTimer t;
    t.start();
    QList<PhotoRecord> records;
    for (int i = 0; i < paths.size(); ++i) {
        PhotoRecord r;
        r.path = paths[i];
        r.mtime = mtimes[i];
        records.append(r);
    }
    set.reset(records);
    int done = 0;
    QElapsedTimer since_progress;
    since_progress.start();
    while (done < paths.size()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        int now = 0;
        for (const QString &p : paths)
            now += grid.thumbnail(p).isNull() ? 0 : 1;
        if (now != done)
            since_progress.restart();
        done = now;
        // Photos that cannot be decoded never show; stop once nothing moves any more.
        if (grid.loader()->pending() == 0 && since_progress.elapsed() > 5000)
            break;
    }
    const double elapsed = t.nsecsElapsed() / 1e6;
    *shown = done;
    grid.shutdown();
    return elapsed;
}

QString photo_name(int i)
{
    return QStringLiteral("/nonexistent/bench/DCIM/IMG_%1.JPG").arg(i, 5, 10, QLatin1Char('0'));
}

// A large task in an empty grid: showing it, its results, tabs, scrolling, clearing.
void time_large_grid(QTextStream &out)
{
    PhotoSet set;
    ResultGrid grid(nullptr, &set);
    grid.resize(1280, 800);
    grid.show();
    settle();

    QList<PhotoRecord> records;
    for (int i = 0; i < LARGE; ++i) {
        PhotoRecord r;
        r.path = photo_name(i);
        r.mtime = 1.7e9 + i;
        records.append(r);
    }
    QElapsedTimer t;
    t.start();
    set.reset(records);
    out << QString::asprintf("  show photos x%d:      %8.1f ms\n", LARGE, ms(t));
    settle();
    out << QString::asprintf("  first layout:          %8.1f ms\n", ms(t));

    for (int i = 0; i < LARGE; ++i)
        set.set_result(photo_name(i), ALL_CATS[i % ALL_CATS.size()], 0.5);
    out << QString::asprintf("  set_result x%d:       %8.1f ms\n", LARGE, ms(t));
    settle();
    out << QString::asprintf("  repaint after results: %8.1f ms\n", ms(t));

    for (int tab = 1; tab <= FILTERS.size(); ++tab) {
        const int index = tab % FILTERS.size();
        grid.tab_bar()->setCurrentIndex(index);
        settle();
        out << QString::asprintf("  tab %-11s %6lld rows %8.1f ms\n", qPrintable(FILTERS[index]),
                                 qlonglong(grid.visible_paths().size()), ms(t));
    }
    QScrollBar *bar = grid.list_view()->verticalScrollBar();
    for (int step = 0; step <= 20; ++step) {
        bar->setValue(bar->maximum() * step / 20);
        QCoreApplication::processEvents();
    }
    out << QString::asprintf("  scroll top to bottom (21 steps): %8.1f ms\n", ms(t));
    set.reset({});
    settle();
    out << QString::asprintf("  clear_all:             %8.1f ms\n", ms(t));
    grid.shutdown();
}

QStringList photos_in(const QString &traps)
{
    QStringList sources;
    for (const QString &name : QDir(traps).entryList(QDir::Files, QDir::Name)) {
        const QString suffix = QFileInfo(name).suffix().toLower();
        if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg") || suffix == QLatin1String("png"))
            sources.append(QDir(traps).filePath(name));
    }
    return sources;
}

// Thumbnails of real photos, cold and then from the cache.
void time_real_thumbnails(QTextStream &out, const QStringList &sources)
{
    // Distinct paths for the same few photos: links in a scratch folder.
    QTemporaryDir scratch;
    QStringList paths;
    QList<double> mtimes;
    for (int i = 0; i < REAL; ++i) {
        const QString src = sources[i % sources.size()];
        const QString link = scratch.filePath(QStringLiteral("p%1_%2").arg(i, 3, 10, QLatin1Char('0')).arg(QFileInfo(src).fileName()));
        QFile::link(src, link);
        paths.append(link);
        mtimes.append(QFileInfo(link).lastModified().toMSecsSinceEpoch() / 1000.0);
    }
    ThumbCache cache(scratch.filePath("cache.db"));
    int shown = 0;
    const double cold = time_thumbnails(&cache, paths, mtimes, &shown);
    out << QString::asprintf("thumbnails of %d real photos (%lld distinct files): cold %8.1f ms (%d shown)\n", REAL,
                             qlonglong(sources.size()), cold, shown);
    out.flush();
    const double warm = time_thumbnails(&cache, paths, mtimes, &shown);
    out << QString::asprintf("thumbnails of %d real photos from the cache:          %8.1f ms (%d shown)\n", REAL,
                             warm, shown);
}

}  // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream out(stdout);

    out << "grid_bench: " << LARGE << " photos\n";
    time_large_grid(out);
    out << "  peak memory (maxrss):  " << peak_rss_mb() << " MB\n";
    out.flush();

    const QString traps = find_traps(app.arguments());
    if (traps.isEmpty()) {
        out << "thumbnails: shared photos absent, skipped\n";
        return 0;
    }
    const QStringList sources = photos_in(traps);
    if (sources.isEmpty()) {
        out << "thumbnails: no photos in " << traps << ", skipped\n";
        return 0;
    }
    time_real_thumbnails(out, sources);
    out << "  peak memory (maxrss):  " << peak_rss_mb() << " MB\n";
    return 0;
}
