// brushwick-cli: the sorting, archive, undo and export workflow of the window,
// for scripts and for checking results without a display.

#include "cli/terminal.h"
#include "core/text_formats.h"
#include "core/classifier.h"
#include "core/constants.h"
#include "core/detector.h"
#include "core/exporters.h"
#include "core/model_catalog.h"
#include "core/photo_set.h"
#include "core/scanner.h"
#include "core/archive.h"
#include "core/tasks.h"
#include "core/thumbcache.h"
#include "platform/platform.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace bw::cli {

namespace {

const QString PROG = QStringLiteral("brushwick-cli");

enum Exit : int {
    EXIT_DONE = 0,
    EXIT_FAILED = 1,   // the run stopped or could not start
    EXIT_USAGE = 2,
    EXIT_PARTIAL = 3,  // done, but some photos or files failed
    EXIT_INTERRUPTED = 130,
};

// Name bytes that are not UTF-8 (see platform::native_path) as \xHH.
QString escape_name_bytes(const QString &text)
{
    if (!platform::has_escaped_bytes(text))
        return text;
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u >= 0xDC80 && u <= 0xDCFF && !(i > 0 && text[i - 1].isHighSurrogate()))
            out += QStringLiteral("\\x%1").arg(int(u - 0xDC00), 2, 16, QLatin1Char('0'));
        else
            out += text[i];
    }
    return out;
}

// File names may hold terminal escape sequences; they are shown as \xHH so a
// name can never move the cursor, retitle the window or fake a line.
QString printable(const QString &text)
{
    const QString named = escape_name_bytes(text);
    QString out;
    out.reserve(named.size());
    for (const QChar c : named) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != '\n') || u == 0x7F || (u >= 0x80 && u < 0xA0))
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

void out_line(const QString &text)
{
    std::fputs((printable(text) + QLatin1Char('\n')).toUtf8().constData(), stdout);
}

void err_line(const QString &text)
{
    std::fflush(stdout);
    std::fputs((printable(text) + QLatin1Char('\n')).toUtf8().constData(), stderr);
}

QString csv_field(const QString &text)
{
    return QString::fromUtf8(bw::csv_field(escape_name_bytes(text)));
}

QString duration_text(double seconds)
{
    const qint64 whole = qint64(std::max(0.0, seconds));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// One line on stderr, redrawn in place; only on a terminal, so logs and pipes stay clean.
class ProgressBar {
public:
    explicit ProgressBar(const QString &verb) : m_verb(verb), m_enabled(stderr_is_terminal()) { m_clock.start(); }

    void update(int done, int total)
    {
        if (!m_enabled)
            return;
        if (done < total && m_last_draw >= 0 && m_clock.elapsed() - m_last_draw < 100)
            return;
        m_last_draw = m_clock.elapsed();
        const int width = 30;
        const int filled = total > 0 ? int(qint64(done) * width / total) : width;
        const double speed = done / std::max(0.01, m_clock.elapsed() / 1000.0);
        const QString line = QStringLiteral("\r%1 [%2%3] %4/%5  %6 photos/s")
                                 .arg(m_verb, QString(filled, QLatin1Char('#')),
                                      QString(width - filled, QLatin1Char('.')))
                                 .arg(done)
                                 .arg(total)
                                 .arg(speed, 0, 'f', 1);
        std::fputs(line.toUtf8().constData(), stderr);
        std::fflush(stderr);
        m_drawn = int(line.size());
    }

    // Wipes the bar so that a message gets a line of its own; the next update redraws it.
    void clear()
    {
        if (m_drawn == 0)
            return;
        std::fputs(("\r" + std::string(size_t(m_drawn), ' ') + "\r").c_str(), stderr);
        m_drawn = 0;
        m_last_draw = -1;
    }

    void finish()
    {
        if (m_drawn > 0)
            std::fputs("\n", stderr);
        m_drawn = 0;
    }

private:
    QString m_verb;
    bool m_enabled;
    QElapsedTimer m_clock;
    qint64 m_last_draw = -1;
    int m_drawn = 0;
};

struct SortOptions {
    QStringList paths;
    double t_empty = T_EMPTY_DEFAULT;
    double t_sure = T_SURE_DEFAULT;
    bool low_priority = false;
    BurstOptions bursts;
    std::optional<QString> model;  // resolved; nullopt when no model was found
    bool closer = false;
    double clip_interval = CLIP_SAMPLE_INTERVAL_DEFAULT;
};

// Opens the cache, saying why not on failure.
std::shared_ptr<ThumbCache> open_cache()
{
    std::shared_ptr<ThumbCache> cache;
    try {
        cache = std::make_shared<ThumbCache>();
    } catch (const CacheError &e) {
        err_line(QStringLiteral("Cannot open the cache %1: %2").arg(CACHE_DB, QString::fromUtf8(e.what())));
    }
    return cache;
}

// Scans the paths into `photos`; false when there is nothing to sort.
bool scan_into(const QStringList &paths, PhotoSet &photos)
{
    const ScanResult scan = scan_paths(paths);
    if (scan.photos.isEmpty()) {
        err_line(QStringLiteral("No photos found in: %1").arg(paths.join(QStringLiteral(", "))));
        return false;
    }
    photos.reset(scan.photos);
    return true;
}

// Photos in flight finish in any order; lines go out in scan order as soon
// as every photo before them is done, so the output is the same on every run.
class OrderedPrinter {
public:
    OrderedPrinter(const QList<PhotoRecord> &records, bool enabled)
        : m_records(records)
        , m_enabled(enabled)
        , m_done(records.size(), false)
    {
        for (qsizetype i = 0; i < records.size(); ++i)
            m_index.insert(records[i].path, i);
    }

    void done(const QString &path)
    {
        m_done[m_index.value(path)] = true;
        print(false);
    }

    // Photos that failed have no line and no longer hold back the rest.
    void finish() { print(true); }

private:
    void print(bool all)
    {
        for (; m_printed < m_records.size() && (all || m_done[m_printed]); ++m_printed) {
            const PhotoRecord &r = m_records[m_printed];
            if (m_enabled && r.category)
                out_line(QStringLiteral("%1,%2,%3").arg(csv_field(r.path), *r.category, QString::number(r.max_conf.value_or(0.0), 'f', 3)));
        }
    }

    const QList<PhotoRecord> &m_records;  // the set's own, filled in as results come
    bool m_enabled;
    QList<bool> m_done;
    QHash<QString, qsizetype> m_index;
    qsizetype m_printed = 0;
};

// Progress on the bar; the worker's messages on lines of their own.
void connect_progress(SortWorker &worker, QEventLoop &loop, ProgressBar &bar)
{
    QObject::connect(
        &worker, &SortWorker::sig_progress, &loop, [&bar](int n, int total, const QString &) { bar.update(n, total); },
        Qt::QueuedConnection);
    const auto note = [&bar](const QString &text) {
        bar.clear();
        err_line(text);
    };
    QObject::connect(&worker, &SortWorker::sig_log, &loop, note, Qt::QueuedConnection);
    QObject::connect(
        &worker, &SortWorker::sig_backend, &loop,
        [note](const QString &name) { note(QStringLiteral("Detection engine: %1").arg(name)); }, Qt::QueuedConnection);
}

// Runs one SortWorker over the set to its summary; results land in the set.
SortSummary run_worker(const SortOptions &opt, const std::shared_ptr<ThumbCache> &cache, PhotoSet &photos,
                       bool print_results)
{
    ProgressBar bar(QStringLiteral("Sorting"));
    SortSummary summary;
    QEventLoop loop;
    SortWorker worker(photos.records(), cache, opt.t_empty, opt.t_sure, opt.low_priority);
    worker.set_detector_options(DetectorOptions{opt.model.value_or(QString()), opt.closer, 0});
    worker.set_clip_interval(opt.clip_interval);

    OrderedPrinter printer(photos.records(), print_results);
    // Queued to this thread, as the window receives them.
    QObject::connect(
        &worker, &SortWorker::sig_result, &loop,
        [&](const QString &path, const QString &category, double conf) {
            if (photos.set_result(path, category, conf))
                printer.done(path);
        },
        Qt::QueuedConnection);
    connect_progress(worker, loop, bar);
    QObject::connect(
        &worker, &SortWorker::sig_finished, &loop,
        [&](const SortSummary &s) {
            summary = s;
            loop.quit();
        },
        Qt::QueuedConnection);

    QTimer interrupt_poll;
    QObject::connect(&interrupt_poll, &QTimer::timeout, &loop, [&] {
        if (interrupted())
            worker.cancel();
    });
    interrupt_poll.start(100);

    worker.start();
    loop.exec();
    worker.wait();
    printer.finish();
    bar.finish();
    std::fflush(stdout);
    return summary;
}

// The run's summary on stderr; the exit code it means.
int report_sort(const SortSummary &summary)
{
    if (summary.stop != SortStop::None) {
        if (summary.stop == SortStop::MissingModel)
            err_line(QStringLiteral("AI model not found. Model file missing:\n%1").arg(summary.error));
        else
            err_line(QStringLiteral("Sorting failed: %1").arg(summary.error));
        return EXIT_FAILED;
    }
    QStringList counts;
    for (const QString &cat : ALL_CATS)
        counts << QStringLiteral("%1 %2").arg(cat).arg(summary.counts.value(cat));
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
    if (summary.cancelled)
        return EXIT_INTERRUPTED;
    return summary.errors.isEmpty() ? EXIT_DONE : EXIT_PARTIAL;
}

// Scans, checks the model identifier and sorts the photos into `photos`; the exit code.
int sort_photos(const SortOptions &opt, PhotoSet &photos, bool print_results)
{
    if (!scan_into(opt.paths, photos))
        return EXIT_FAILED;
    const std::shared_ptr<ThumbCache> cache = open_cache();
    if (!cache)
        return EXIT_FAILED;
    drop_stale_results(*cache, opt.model.value_or(QString()), opt.closer);
    return report_sort(run_worker(opt, cache, photos, print_results));
}

// Sorts quietly; false when the command has nothing to work on (`exit` then
// says why), else the set holds photos with a category.
bool sort_quietly(const SortOptions &opt, PhotoSet &photos, const QString &nothing_text, int &exit)
{
    exit = sort_photos(opt, photos, false);
    if (exit == EXIT_FAILED || exit == EXIT_INTERRUPTED)
        return false;
    if (photos.sorted().isEmpty()) {
        err_line(nothing_text);
        exit = EXIT_FAILED;
        return false;
    }
    return true;
}

// --- command line ----------------------------------------------------------

const QCommandLineOption OPT_T_EMPTY(QStringLiteral("t-empty"),
                                     QStringLiteral("Photos whose best detection is below X are empty (default %1).")
                                         .arg(T_EMPTY_DEFAULT),
                                     QStringLiteral("X"));
const QCommandLineOption OPT_T_SURE(QStringLiteral("t-sure"),
                                    QStringLiteral("Detections from Y up are certain (default %1).").arg(T_SURE_DEFAULT),
                                    QStringLiteral("Y"));
const QCommandLineOption OPT_LOW(QStringLiteral("low-priority"),
                                 QStringLiteral("Pause briefly before each detection, leaving room to other work."));
const QCommandLineOption OPT_BURSTS(QStringLiteral("bursts"),
                                    QStringLiteral("File bursts together: every frame of a burst takes the strongest "
                                                   "category found in it (remembered)."));
const QCommandLineOption OPT_NO_BURSTS(QStringLiteral("no-bursts"),
                                       QStringLiteral("File every photo by its own result (remembered)."));
const QCommandLineOption OPT_BURST_GAP(QStringLiteral("burst-gap"),
                                       QStringLiteral("Frames of one camera and folder at most S seconds apart form "
                                                      "a burst (default %1, remembered).")
                                           .arg(BURST_GAP_DEFAULT),
                                       QStringLiteral("S"));
const QCommandLineOption OPT_MODEL(QStringLiteral("model"),
                                   QStringLiteral("The model: a file name in the models folder (see \"models\") or a "
                                                  "path to an .onnx file."),
                                   QStringLiteral("NAME|PATH"));
const QCommandLineOption OPT_CLOSER(QStringLiteral("closer"),
                                    QStringLiteral("Look closer: the whole photo and four overlapping parts (about "
                                                   "five times slower; finds more small animals)."));
const QCommandLineOption OPT_CLIP_INTERVAL(QStringLiteral("clip-interval"),
                                          QStringLiteral("Look at one frame of a video clip every S seconds, at most "
                                                         "%1 frames a clip, the first and last always (default %2).")
                                              .arg(CLIP_MAX_FRAMES)
                                              .arg(CLIP_SAMPLE_INTERVAL_DEFAULT),
                                          QStringLiteral("S"));

struct Command {
    QString name;
    QString usage;        // after the command name
    QString description;
    bool takes_paths;
    bool sorts;
};

void add_sort_options(QCommandLineParser &parser)
{
    parser.addOption(OPT_T_EMPTY);
    parser.addOption(OPT_T_SURE);
    parser.addOption(OPT_LOW);
    parser.addOption(OPT_MODEL);
    parser.addOption(OPT_CLOSER);
    parser.addOption(OPT_CLIP_INTERVAL);
}

// One line per model of the models folder: what it is and what it finds.
int run_models()
{
    const QStringList files = model_files();
    if (files.isEmpty()) {
        err_line(QStringLiteral("No models (.onnx files) in %1.").arg(models_dir()));
        return EXIT_FAILED;
    }
    out_line(QStringLiteral("Models in %1:").arg(models_dir()));
    const std::optional<QString> fallback = available_model();
    int usable = 0;
    for (const QString &path : files) {
        const ModelInfo info = inspect_model(path);
        const QString mark = fallback && *fallback == path ? QStringLiteral(" (default)") : QString();
        if (!info.usable()) {
            out_line(QStringLiteral("%1%2: cannot be used: %3").arg(info.file_name, mark, info.error));
            continue;
        }
        ++usable;
        out_line(QStringLiteral("%1%2: %3, input %4, %5 classes (names from %6); %7")
                     .arg(info.file_name, mark, family_name(info.family))
                     .arg(info.input_size)
                     .arg(info.mapping.names.size())
                     .arg(info.mapping.source, info.mapping_text()));
    }
    return usable > 0 ? EXIT_DONE : EXIT_FAILED;
}

// The window's sliders cannot leave T_MIN..T_MAX nor cross; the same rules here.
std::optional<QString> read_thresholds(const QCommandLineParser &parser, SortOptions &opt)
{
    const auto read = [&](const QCommandLineOption &o, double &value) -> std::optional<QString> {
        if (!parser.isSet(o))
            return std::nullopt;
        bool ok = false;
        const QString text = parser.value(o);
        const double v = text.toDouble(&ok);
        if (!ok || !std::isfinite(v) || v < T_MIN || v > T_MAX)
            return QStringLiteral("--%1 must be a number from %2 to %3, got \"%4\".")
                .arg(o.names().first())
                .arg(T_MIN)
                .arg(T_MAX)
                .arg(text);
        value = v;
        return std::nullopt;
    };
    if (auto e = read(OPT_T_EMPTY, opt.t_empty))
        return e;
    if (auto e = read(OPT_T_SURE, opt.t_sure))
        return e;
    if (opt.t_empty > opt.t_sure)
        return QStringLiteral("--t-empty (%1) must not be above --t-sure (%2).").arg(opt.t_empty).arg(opt.t_sure);
    return std::nullopt;
}

std::optional<QString> read_bursts(const QCommandLineParser &parser, BurstOptions &bursts)
{
    bursts = remembered_burst_options();
    if (parser.isSet(OPT_BURSTS) && parser.isSet(OPT_NO_BURSTS))
        return QStringLiteral("Choose either --bursts or --no-bursts.");
    if (parser.isSet(OPT_BURST_GAP)) {
        bool ok = false;
        const double gap = parser.value(OPT_BURST_GAP).toDouble(&ok);
        if (!ok || !std::isfinite(gap) || gap < 0 || gap > BURST_GAP_MAX)
            return QStringLiteral("--burst-gap must be seconds from 0 to %1, got \"%2\".")
                .arg(BURST_GAP_MAX)
                .arg(parser.value(OPT_BURST_GAP));
        bursts.gap_seconds = gap;
    }
    if (parser.isSet(OPT_BURSTS))
        bursts.file_together = true;
    if (parser.isSet(OPT_NO_BURSTS))
        bursts.file_together = false;
    if (parser.isSet(OPT_BURSTS) || parser.isSet(OPT_NO_BURSTS) || parser.isSet(OPT_BURST_GAP))
        remember_burst_options(bursts);
    return std::nullopt;
}

QString command_help(const Command &cmd, const QCommandLineParser &parser)
{
    QString text = parser.helpText();
    // Qt's usage line names neither the command nor its arguments the way we want.
    const int eol = int(text.indexOf(QLatin1Char('\n')));
    text = text.mid(eol + 1);
    return QStringLiteral("Usage: %1 %2 %3\n").arg(PROG, cmd.name, cmd.usage) + text;
}

QString overall_help()
{
    return QStringLiteral(
               "Usage: %1 COMMAND [options]\n"
               "\n"
               "Sorts trail-camera photos with the engine, cache and archive of %2.\n"
               "\n"
               "Commands:\n"
               "  sort PATH...                  Sort photos; prints path,category,confidence per photo\n"
               "  archive PATH... --target DIR  Sort, then copy (or move) the photos into category folders\n"
               "  undo                          Revert the latest archive run\n"
               "  export PATH... --out FILE     Sort, then write the results (--format csv, csv-detailed,\n"
               "                                megadetector or camtrap-dp)\n"
               "  models                        List the models found, with family, input size and classes\n"
               "\n"
               "Run \"%1 COMMAND --help\" for the options of a command.\n"
               "\n"
               "Cached results of unchanged photos are reused. Models are looked up in\n"
               "BRUSHWICK_MODELS_DIR when set, else in \"models\" beside the program; --model\n"
               "chooses one, otherwise coco-yolox-s.onnx (or the first .onnx file) is used.\n"
               "\n"
               "Exit codes: 0 done; 1 failed or stopped; 2 wrong usage; 3 done, but some\n"
               "photos or files failed; 130 interrupted.\n")
        .arg(PROG, APP_NAME);
}

// With "File bursts together" every frame is filed under its burst's category.
QList<PhotoRecord> with_bursts(const QList<PhotoRecord> &records, const BurstOptions &bursts)
{
    if (!bursts.file_together || records.isEmpty())
        return records;
    std::optional<ThumbCache> cache;
    try {
        cache.emplace();
    } catch (const CacheError &) {
    }
    return filed_records(gather_export(records, cache ? &*cache : nullptr, bursts), records);
}

bool confirm_move(int count, const QString &target)
{
    std::fprintf(stderr, "%s", QStringLiteral("MOVE %1 photos to:\n%2\n\nOriginal files will be relocated! Continue? [y/N] ")
                                   .arg(count)
                                   .arg(target)
                                   .toUtf8()
                                   .constData());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    const QString a = QString::fromStdString(answer).trimmed().toLower();
    return a == QLatin1String("y") || a == QLatin1String("yes");
}

// An archive run that was killed left a journal; archiving on would push it
// out of Undo's reach, so its log is written first (nothing is moved).
bool finish_unfinished_runs()
{
    for (const UnfinishedRun &run : find_unfinished_runs()) {
        try {
            const QString log = finish_run(run.journal);
            if (log.isEmpty())
                continue;
            err_line(QStringLiteral("An earlier archive run into %1 was interrupted after %2 file actions; its log is "
                                    "now %3 (\"%4 undo\" reverts it once this run is undone).")
                         .arg(run.target_root, QString::number(run.entries), log, PROG));
        } catch (const SorterError &e) {
            err_line(QStringLiteral("Archive failed: %1").arg(e.text()));
            return false;
        }
    }
    return true;
}

int run_archive(const QCommandLineParser &parser, const SortOptions &opt)
{
    const QString target = parser.value(QStringLiteral("target")).trimmed();
    if (target.isEmpty()) {
        err_line(QStringLiteral("Please choose a target folder with --target DIR."));
        return EXIT_USAGE;
    }
    const bool move = parser.isSet(QStringLiteral("move"));
    const bool yes = parser.isSet(QStringLiteral("yes"));
    // Refused before sorting: nobody could answer the question afterwards.
    if (move && !yes && !stdin_is_terminal()) {
        err_line(QStringLiteral("Refusing to move photos without confirmation: add --yes, or run on a terminal."));
        return EXIT_USAGE;
    }

    int sort_exit = EXIT_DONE;
    PhotoSet photos;
    if (!sort_quietly(opt, photos, QStringLiteral("Nothing to archive yet: no photo received a category."), sort_exit))
        return sort_exit;
    const QList<PhotoRecord> records = with_bursts(photos.sorted(), opt.bursts);
    if (move && !yes && !confirm_move(int(records.size()), target)) {
        err_line(QStringLiteral("Archive cancelled."));
        return EXIT_FAILED;
    }

    if (!finish_unfinished_runs())
        return EXIT_FAILED;
    ProgressBar bar(QStringLiteral("Archiving"));
    ArchiveSummary summary;
    try {
        summary = archive(
            records, target, move ? ACTION_MOVE : ACTION_COPY, parser.isSet(QStringLiteral("include-empty")),
            [&](int done, int total, const QString &) { bar.update(done, total); }, [] { return interrupted(); });
    } catch (const SorterError &e) {
        bar.finish();
        err_line(QStringLiteral("Archive failed: %1").arg(e.text()));
        return EXIT_FAILED;
    }
    bar.finish();
    err_line(QStringLiteral("Archive finished: %1 succeeded, %2 failed.").arg(summary.ok).arg(summary.fail.size()));
    for (const PhotoFailure &f : summary.fail)
        err_line(QStringLiteral("  ") + f.text());
    for (const QString &log : {summary.log_json, summary.log_csv}) {
        if (!log.isEmpty() && QFileInfo::exists(log))
            err_line(QStringLiteral("Log: %1").arg(log));
    }
    if (interrupted())
        return EXIT_INTERRUPTED;
    return summary.fail.isEmpty() && sort_exit == EXIT_DONE ? EXIT_DONE : EXIT_PARTIAL;
}

int run_undo()
{
    const std::optional<QString> log = find_latest_log();
    if (!log) {
        err_line(QStringLiteral("No archive log found in %1.").arg(log_dir()));
        return EXIT_FAILED;
    }
    // One arg() call: a "%1" in the log's path must not take the count.
    err_line(QStringLiteral("Undoing %1 (%2 file actions)").arg(*log, QString::number(count_log_entries(*log))));
    ProgressBar bar(QStringLiteral("Undoing"));
    UndoSummary summary;
    try {
        summary = undo_latest(QString(), [&](int done, int total, const QString &) { bar.update(done, total); });
    } catch (const SorterError &e) {
        bar.finish();
        err_line(QStringLiteral("Undo failed: %1").arg(e.text()));
        return EXIT_FAILED;
    }
    bar.finish();
    err_line(QStringLiteral("Undo finished: %1 reverted, %2 failed.").arg(summary.reverted).arg(summary.failed.size()));
    for (const PhotoFailure &f : summary.failed)
        err_line(QStringLiteral("  ") + f.text());
    if (summary.remaining > 0)
        err_line(QStringLiteral("%1 entries stay in the log %2 for a later undo.")
                     .arg(QString::number(summary.remaining), *log));
    return summary.failed.isEmpty() ? EXIT_DONE : EXIT_PARTIAL;
}

QString default_out(const QString &format)
{
    if (format == FORMAT_MEGADETECTOR)
        return QStringLiteral("FILE.json");
    if (format == FORMAT_CAMTRAP_DP)
        return QStringLiteral("DIR");
    return QStringLiteral("FILE.csv");
}

// Package details given on the command line replace the remembered ones and
// are remembered in turn; a Camtrap DP export names what is still missing.
std::optional<QString> read_camtrap_options(const QCommandLineParser &parser, CamtrapOptions &o)
{
    o = remembered_camtrap_options();
    if (parser.isSet(QStringLiteral("project")))
        o.project = parser.value(QStringLiteral("project")).trimmed();
    if (parser.isSet(QStringLiteral("contributor")))
        o.contributors = parser.values(QStringLiteral("contributor"));
    const auto coordinate = [&](const QString &name, double limit, std::optional<double> &value) -> std::optional<QString> {
        if (!parser.isSet(name))
            return std::nullopt;
        bool ok = false;
        const double v = parser.value(name).toDouble(&ok);
        if (!ok || !std::isfinite(v) || std::fabs(v) > limit)
            return QStringLiteral("--%1 must be decimal degrees from %2 to %3, got \"%4\".")
                .arg(name)
                .arg(-limit)
                .arg(limit)
                .arg(parser.value(name));
        value = v;
        return std::nullopt;
    };
    if (auto e = coordinate(QStringLiteral("lat"), 90.0, o.latitude))
        return e;
    if (auto e = coordinate(QStringLiteral("lon"), 180.0, o.longitude))
        return e;
    if (o.latitude.has_value() != o.longitude.has_value())
        return QStringLiteral("Give --lat and --lon together.");
    if (parser.isSet(QStringLiteral("utc-offset"))) {
        const std::optional<int> offset = parse_utc_offset(parser.value(QStringLiteral("utc-offset")));
        if (!offset)
            return QStringLiteral("--utc-offset must be like +02:00, -05:30 or 2, got \"%1\".")
                .arg(parser.value(QStringLiteral("utc-offset")));
        o.utc_offset = offset;
    }
    return std::nullopt;
}

int run_export(const QCommandLineParser &parser, const SortOptions &opt)
{
    ExportRequest request;
    request.format = parser.isSet(QStringLiteral("format")) ? parser.value(QStringLiteral("format")).trimmed()
                                                             : FORMAT_CSV;
    if (!find_exporter(request.format)) {
        err_line(QStringLiteral("Unknown export format \"%1\"; choose one of: %2.")
                     .arg(request.format, export_format_ids().join(QStringLiteral(", "))));
        return EXIT_USAGE;
    }
    const QString out = parser.value(QStringLiteral("out")).trimmed();
    if (out.isEmpty()) {
        err_line(QStringLiteral("Please name the output with --out %1.").arg(default_out(request.format)));
        return EXIT_USAGE;
    }
    if (const auto e = read_camtrap_options(parser, request.camtrap)) {
        err_line(*e);
        return EXIT_USAGE;
    }
    for (const char *name : {"project", "contributor", "lat", "lon", "utc-offset"}) {
        if (parser.isSet(QString::fromLatin1(name))) {
            remember_camtrap_options(request.camtrap);
            break;
        }
    }
    int sort_exit = EXIT_DONE;
    PhotoSet photos;
    if (!sort_quietly(opt, photos, QStringLiteral("Nothing to export: no photo received a category."), sort_exit))
        return sort_exit;
    const QList<PhotoRecord> records = photos.sorted();
    request.out_path = QFileInfo(out).absoluteFilePath();
    request.bursts = opt.bursts;
    request.t_empty = opt.t_empty;
    const std::optional<QString> model = available_model();
    request.camtrap.model_name = model ? QFileInfo(*model).fileName() : MODEL_FILE;
    try {
        std::optional<ThumbCache> cache;
        try {
            cache.emplace();
        } catch (const CacheError &) {
            // Categories still export; boxes and manual marks need the cache.
        }
        const QString written = export_results(records, cache ? &*cache : nullptr, request);
        if (request.format == FORMAT_CSV)
            err_line(QStringLiteral("CSV exported:\n%1").arg(written));
        else
            err_line(QStringLiteral("%1 exported:\n%2").arg(request.format, written));
    } catch (const ExportError &e) {
        err_line(QStringLiteral("Export failed: %1").arg(e.text()));
        return EXIT_FAILED;
    }
    return sort_exit;
}

// The commands, as their help describes them.
const QList<Command> &command_table()
{
    static const QList<Command> commands = {
    {QStringLiteral("sort"), QStringLiteral("[options] PATH..."),
     QStringLiteral("Sorts the photos in the given files and folders and prints one CSV line\n"
                    "(path,category,confidence) per photo on stdout; progress and the summary go\n"
                    "to stderr."),
     true, true},
    {QStringLiteral("archive"), QStringLiteral("[options] PATH... --target DIR"),
     QStringLiteral("Sorts the photos (reusing cached results), then copies them into one folder\n"
                    "per category under DIR/Brushwicked and writes the archive logs. Empty photos\n"
                    "stay behind unless --include-empty is given."),
     true, true},
    {QStringLiteral("undo"), QString(),
     QStringLiteral("Reverts the file actions of the latest archive run and deletes its logs."), false, false},
    {QStringLiteral("export"), QStringLiteral("[options] PATH... --out FILE"),
     QStringLiteral("Sorts the photos (reusing cached results), then writes the results: the results CSV,\n"
                    "a detailed CSV with capture time, camera and burst, the batch-output JSON that\n"
                    "image-review tools import, or a Camtrap DP package. Paths in them are relative to\n"
                    "the photos' common folder."),
     true, true},
    {QStringLiteral("models"), QString(),
     QStringLiteral("Lists the .onnx models of the models folder: family, input size and how their\n"
                    "classes map to animal, person and vehicle, or why one cannot be used."),
     false, false},
};
    return commands;
}

// The options of one command on its parser.
void add_command_options(QCommandLineParser &parser, const Command &cmd)
{
    if (cmd.sorts)
        add_sort_options(parser);
    if (cmd.name == QLatin1String("archive") || cmd.name == QLatin1String("export")) {
        parser.addOption(OPT_BURSTS);
        parser.addOption(OPT_NO_BURSTS);
        parser.addOption(OPT_BURST_GAP);
    }
    if (cmd.name == QLatin1String("archive")) {
        parser.addOption({QStringLiteral("target"), QStringLiteral("Target folder of the archive."),
                          QStringLiteral("DIR")});
        parser.addOption({QStringLiteral("move"), QStringLiteral("Move the photos instead of copying them.")});
        parser.addOption({QStringLiteral("include-empty"), QStringLiteral("Also archive the empty photos.")});
        parser.addOption({QStringLiteral("yes"), QStringLiteral("Do not ask before moving.")});
    } else if (cmd.name == QLatin1String("export")) {
        parser.addOption({QStringLiteral("out"),
                          QStringLiteral("The file to write; for camtrap-dp a new folder (a free name beside it "
                                         "when taken)."),
                          QStringLiteral("FILE")});
        parser.addOption({QStringLiteral("format"),
                          QStringLiteral("csv (default), csv-detailed, megadetector or camtrap-dp."),
                          QStringLiteral("NAME")});
        parser.addOption({QStringLiteral("project"), QStringLiteral("camtrap-dp: project title (remembered)."),
                          QStringLiteral("TITLE")});
        parser.addOption({QStringLiteral("contributor"),
                          QStringLiteral("camtrap-dp: a contributor's name; repeat for more (remembered)."),
                          QStringLiteral("NAME")});
        parser.addOption({QStringLiteral("lat"),
                          QStringLiteral("camtrap-dp: latitude of cameras whose photos carry no GPS (remembered)."),
                          QStringLiteral("DEG")});
        parser.addOption({QStringLiteral("lon"), QStringLiteral("camtrap-dp: longitude, as --lat (remembered)."),
                          QStringLiteral("DEG")});
        parser.addOption({QStringLiteral("utc-offset"),
                          QStringLiteral("camtrap-dp: UTC offset of camera clocks that do not record one, e.g. "
                                         "+02:00 (remembered)."),
                          QStringLiteral("OFFSET")});
    }
}

// Thresholds and model of a sorting command; an exit code when the command must stop.
std::optional<int> read_sort_options(const QCommandLineParser &parser, SortOptions &opt,
                                     const std::function<int(const QString &)> &usage_error)
{
    if (const auto e = read_thresholds(parser, opt))
        return usage_error(*e);
    opt.low_priority = parser.isSet(OPT_LOW);
    opt.closer = parser.isSet(OPT_CLOSER);
    if (parser.isSet(OPT_CLIP_INTERVAL)) {
        bool ok = false;
        opt.clip_interval = parser.value(OPT_CLIP_INTERVAL).toDouble(&ok);
        if (!ok || !(opt.clip_interval > 0 && opt.clip_interval <= 3600))
            return usage_error(QStringLiteral("--clip-interval takes seconds above 0."));
    }
    const QString name = parser.value(OPT_MODEL).trimmed();
    opt.model = resolve_model(name);
    if (parser.isSet(OPT_MODEL) && !opt.model) {
        err_line(QStringLiteral("Model \"%1\" not found: give a path to an .onnx file or a name from \"%2 models\" "
                                "(folder %3).")
                     .arg(name, PROG, models_dir()));
        return int(EXIT_FAILED);
    }
    return std::nullopt;
}

int run_command(const Command &cmd, const QCommandLineParser &parser, const SortOptions &opt)
{
    if (cmd.name == QLatin1String("sort")) {
        PhotoSet photos;
        return sort_photos(opt, photos, true);
    }
    if (cmd.name == QLatin1String("archive"))
        return run_archive(parser, opt);
    if (cmd.name == QLatin1String("export"))
        return run_export(parser, opt);
    if (cmd.name == QLatin1String("models"))
        return run_models();
    return run_undo();
}

// The overall help and the version; nullopt when the arguments name a command.
std::optional<int> answer_without_command(const QStringList &args)
{
    const QString first = args.value(1);
    if (args.size() < 2 || first == QLatin1String("--help") || first == QLatin1String("-h") ||
        first == QLatin1String("help")) {
        if (args.size() < 2) {
            err_line(overall_help());
            return int(EXIT_USAGE);
        }
        out_line(overall_help());
        return int(EXIT_DONE);
    }
    if (first == QLatin1String("--version")) {
        out_line(QStringLiteral("%1 %2").arg(PROG, APP_VERSION));
        return int(EXIT_DONE);
    }
    return std::nullopt;
}

int run(const QStringList &args)
{
    if (const std::optional<int> answered = answer_without_command(args))
        return *answered;
    const QString first = args.value(1);

    const Command *cmd = nullptr;
    for (const Command &c : command_table()) {
        if (c.name == first)
            cmd = &c;
    }
    if (!cmd) {
        err_line(QStringLiteral("Unknown command \"%1\". Run \"%2 --help\".").arg(first, PROG));
        return EXIT_USAGE;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(cmd->description);
    parser.addHelpOption();
    if (cmd->takes_paths)
        parser.addPositionalArgument(QStringLiteral("PATH"), QStringLiteral("Photo files or folders (searched recursively)."),
                                     QStringLiteral("PATH..."));
    add_command_options(parser, *cmd);

    QStringList rest = args.mid(2);
    rest.prepend(args.first());
    const auto usage_error = [&](const QString &text) {
        err_line(text);
        err_line(QStringLiteral("Run \"%1 %2 --help\" for its options.").arg(PROG, cmd->name));
        return int(EXIT_USAGE);
    };
    if (!parser.parse(rest))
        return usage_error(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        out_line(command_help(*cmd, parser));
        return EXIT_DONE;
    }

    SortOptions opt;
    opt.paths = parser.positionalArguments();
    if (!cmd->takes_paths && !opt.paths.isEmpty())
        return usage_error(QStringLiteral("\"%1\" takes no paths.").arg(cmd->name));
    if (cmd->takes_paths && opt.paths.isEmpty())
        return usage_error(QStringLiteral("Name at least one photo file or folder."));
    if (cmd->sorts) {
        if (const std::optional<int> stop = read_sort_options(parser, opt, usage_error))
            return *stop;
    }
    if (cmd->name == QLatin1String("archive") || cmd->name == QLatin1String("export")) {
        if (const auto e = read_bursts(parser, opt.bursts))
            return usage_error(*e);
    }

    install_interrupt_handler();
    return run_command(*cmd, parser, opt);
}

}  // namespace

}  // namespace bw::cli

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brushwick-cli"));
    QCoreApplication::setApplicationVersion(bw::APP_VERSION);
#ifdef _WIN32
    const QStringList args = QCoreApplication::arguments();
#else
    // Qt's own list replaces the bytes of a name that are not UTF-8.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << bw::platform::from_native(QByteArray(argv[i]));
#endif
    const int code = bw::cli::run(args);
    std::fflush(stdout);
    return code;
}
