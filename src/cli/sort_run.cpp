/*
 * Carries one sort from a list of paths to an exit code. The paths are scanned into the engine's
 * session, the cache and the command's choices are set on it, and the engine then runs while a
 * local event loop delivers its signals to the bar and the printer. The summary that arrives with
 * the finish signal decides the report and the code. Session setup has to be complete before the
 * engine starts, and the signal connections live only as long as one run.
 */
#include "cli/sort_run.h"

#include "cli/output.h"
#include "cli/terminal.h"
#include "core/verdict/categories.h"
#include "core/detect/model_catalog.h"
#include "core/session/engine.h"
#include "core/session/sort_session.h"
#include "core/session/sort_run.h"
#include "core/store/thumbcache.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace bw::cli {

namespace {

// Scans the paths into the session; false when there is nothing to sort.
bool scan_into(const QStringList &paths, SortSession &session, PhotoFailures &unreachable)
{
    const ScanResult scan = scan_paths(paths);
    unreachable = scan.unreadable;
    if (!unreachable.isEmpty()) {
        err_line(QStringLiteral("%1 folders or photos cannot be read; nothing in them is sorted, archived or "
                                "exported:")
                     .arg(unreachable.size()));
        for (const PhotoFailure &f : unreachable)
            err_line(QStringLiteral("  ") + f.text());
    }
    if (!scan.skipped.isEmpty()) {
        err_line(QStringLiteral("Not sorted, no photos or clips this program reads (%1):")
                     .arg(scan.skipped.size()));
        // Skipped files are capped because a folder can hold thousands: 53 of them give 50 names
        // and "... and 3 more". Unreadable ones above are listed in full, since they affect the
        // exit code.
        constexpr int NAMED = 50;
        for (const QString &path : scan.skipped.mid(0, NAMED))
            err_line(QStringLiteral("  ") + QDir::toNativeSeparators(path));
        if (scan.skipped.size() > NAMED)
            err_line(QStringLiteral("  ... and %1 more").arg(scan.skipped.size() - NAMED));
    }
    if (scan.photos.isEmpty()) {
        err_line(QStringLiteral("No photos found in: %1").arg(paths.join(QStringLiteral(", "))));
        return false;
    }
    session.load(scan.photos, paths);
    return true;
}

// Progress on the bar; the run's messages on lines of their own.
void connect_progress(Engine &engine, QObject &context, ProgressBar &bar)
{
    QObject::connect(&engine, &Engine::sig_progress, &context,
                     [&bar](RunKind, int n, int total, const QString &) { bar.update(n, total); });
    // Wipes the bar first, or the message would be written onto the end of it. The lambda is a
    // local, so the connections below hold copies of it; the bar itself is held by reference and
    // must outlive `context`.
    const auto note = [&bar](const QString &text) {
        bar.clear();
        err_line(text);
    };
    QObject::connect(&engine, &Engine::sig_log, &context, note);
    QObject::connect(&engine, &Engine::sig_backend, &context,
                     [note](const QString &name) { note(QStringLiteral("Detection engine: %1").arg(name)); });
}

// The command's choices for the session's next sort.
void choose(SortSession &session, const SortOptions &opt)
{
    // No resolved model is passed on as an empty string.
    session.set_model(opt.model.value_or(QString()));
    session.set_closer(opt.closer);
    session.set_thresholds(opt.t_empty, opt.t_sure);
    session.set_low_priority(opt.low_priority);
    session.set_clip_interval(opt.clip_interval);
    session.set_bursts(opt.bursts);
}

// Runs one sort of the session to its summary; results land in the session.
SortSummary run_sort(Engine &engine, bool print_results)
{
    ProgressBar bar(QStringLiteral("Sorting"));
    SortSummary summary;
    // Receiver for all of this run's connections. Its destruction on return disconnects them, so
    // the engine, which outlives this call, cannot call into the locals captured here.
    QObject context;
    const PhotoSet &photos = engine.session().photos();
    OrderedPrinter printer(photos.records(), print_results);
    QObject::connect(&engine, &Engine::sig_sorted, &context, [&](const QString &path) {
        // The printer takes an unknown path for the first photo, so only paths in the set reach
        // it.
        if (photos.contains(path))
            printer.done(path);
    });
    connect_progress(engine, context, bar);
    // Connected before the start, so that even a run that ends quickly delivers its summary.
    QObject::connect(&engine, &Engine::sig_sort_finished, &context, [&](const SortSummary &s) { summary = s; });
    if (engine.start_sort() == Engine::Start::Started)
        wait_for_run(engine);
    // Releases the rows still held back behind photos that never reported a result.
    printer.finish();
    bar.finish();
    std::fflush(stdout);
    return summary;
}

// The run's summary on stderr; the exit code it means.
int report_sort(const SortSummary &summary)
{
    // A run that stopped on an error reports only that, without counts or speed.
    if (summary.stop != SortStop::None) {
        if (summary.stop == SortStop::MissingModel) {
            err_line(QStringLiteral("AI model not found. Model file missing:"));
            err_text(summary.error);
        } else {
            err_line(QStringLiteral("Sorting failed: %1").arg(summary.error));
        }
        return EXIT_FAILED;
    }
    QStringList counts;
    for (const QString &cat : ALL_CATS)
        counts << QStringLiteral("%1 %2").arg(cat).arg(summary.counts.value(cat));
    // Cached results and failures count as handled too: 40 detected, 20 cached and 3 failed make
    // 63, and the speed below is taken over all of them.
    const int handled = summary.processed + summary.cached + int(summary.errors.size());
    const double speed = handled / std::max(0.01, summary.elapsed);
    if (summary.cancelled)
        err_line(QStringLiteral("Cancelled: %1 results kept").arg(summary.processed + summary.cached));
    err_line(QStringLiteral("%1 photos in %2 (%3 photos/s): %4")
                 .arg(handled < summary.total ? QStringLiteral("%1 of %2").arg(handled).arg(summary.total)
                                              : QString::number(summary.total))
                 .arg(duration_text(summary.elapsed))
                 .arg(speed, 0, 'f', 1)
                 .arg(counts.join(QStringLiteral(", "))));
    err_line(QStringLiteral("%1 cached results reused, %2 detected, %3 failed%4")
                 .arg(summary.cached)
                 .arg(summary.processed)
                 .arg(summary.errors.size())
                 .arg(summary.backend.isEmpty() ? QString() : QStringLiteral("; engine %1").arg(summary.backend)));
    for (const PhotoFailure &e : summary.errors)
        err_line(QStringLiteral("  ") + e.text());
    // Cancelling outranks failures: a cancelled run with failed photos gives 130, not 3.
    if (summary.cancelled)
        return EXIT_INTERRUPTED;
    return summary.errors.isEmpty() ? EXIT_DONE : EXIT_PARTIAL;
}

}  // namespace

std::shared_ptr<ThumbCache> open_cache()
{
    std::shared_ptr<ThumbCache> cache;
    try {
        // Only a CacheError becomes a message and a null pointer; any other exception passes
        // through to the caller.
        cache = std::make_shared<ThumbCache>();
    } catch (const CacheError &e) {
        err_line(QStringLiteral("Cannot open the cache %1: %2").arg(CACHE_DB, QString::fromUtf8(e.what())));
        return cache;
    }
    say_cache_notices(*cache);
    return cache;
}

void say_cache_notices(ThumbCache &cache)
{
    // Taken once after opening and again after the run, so each call prints what has come up in
    // between.
    for (const QString &notice : cache.take_notices())
        err_line(notice);
}

void wait_for_run(Engine &engine)
{
    // With the run already over, the loop below would wait for a change to None that has come and
    // gone.
    if (!engine.busy())
        return;
    QEventLoop loop;
    QObject::connect(&engine, &Engine::sig_busy_changed, &loop, [&](RunKind run) {
        if (run == RunKind::None)
            loop.quit();
    });
    QTimer interrupt_poll;
    // The signal handler only sets a flag, so it is polled here ten times a second. Cancelling
    // does not leave the loop: it goes on until the engine reports None, which lets the run wind
    // down. Until then each tick calls cancel() again, so that call must bear repetition.
    QObject::connect(&interrupt_poll, &QTimer::timeout, &loop, [&] {
        if (interrupted())
            engine.cancel();
    });
    interrupt_poll.start(100);
    loop.exec();
}

int sort_photos(const SortOptions &opt, Engine &engine, bool print_results, PhotoFailures *unreachable)
{
    SortSession &session = engine.session();
    PhotoFailures unread;
    if (!scan_into(opt.paths, session, unread))
        return EXIT_FAILED;
    // Filled only once the scan has found photos; on the early return above, the caller's list is
    // left as it was.
    if (unreachable)
        *unreachable = unread;
    // Opened after the scan, so a run with nothing to sort does not touch the cache. The pointer
    // is kept here because the notices are read from it again after the run.
    const std::shared_ptr<ThumbCache> cache = open_cache();
    if (!cache)
        return EXIT_FAILED;
    session.set_cache(cache);
    choose(session, opt);
    // Which model sorts: named, remembered from the window, or the default.
    if (const std::optional<QString> model = session.model_path())
        err_line(QStringLiteral("Model: %1").arg(model_display_name(*model)));
    const SortSummary summary = run_sort(engine, print_results);
    // Damage found during the run set the file aside then.
    say_cache_notices(*cache);
    const int exit = report_sort(summary);
    // Unreadable folders only turn a full success into partial, 0 into 3; a failed or interrupted
    // run keeps its own code.
    return exit == EXIT_DONE && !unread.isEmpty() ? int(EXIT_PARTIAL) : exit;
}

bool sort_quietly(const SortOptions &opt, Engine &engine, const QString &nothing_text, int &exit,
                  PhotoFailures *unreachable)
{
    exit = sort_photos(opt, engine, false, unreachable);
    // A partial result goes on: the command can still work with the photos that were sorted.
    if (exit == EXIT_FAILED || exit == EXIT_INTERRUPTED)
        return false;
    // A run can end without an error and still leave no photo with a category; its code is then
    // replaced by failure.
    if (engine.session().photos().sorted_count() == 0) {
        err_line(nothing_text);
        exit = EXIT_FAILED;
        return false;
    }
    return true;
}

}  // namespace bw::cli
