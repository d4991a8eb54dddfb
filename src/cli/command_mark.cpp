/*
 * Sets or clears the hand-made category of photos from the command line. run_mark splits the
 * arguments into a category and paths, photos_of turns the paths into photo records, and apply
 * hands them to the label store of the cache in one call. The arguments are checked before the
 * cache is opened, so an unknown category or a single refused path ends the run with no mark
 * written.
 */
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/sort_run.h"
#include "core/verdict/categories.h"
#include "core/store/thumbcache.h"

namespace bw::cli {

namespace {

const QString OPT_CLEAR = QStringLiteral("clear");

// The photos the paths name: a photo or clip file, or the photos of a folder.
// Paths that name none are listed in `refused`, each with why.
QList<PhotoRecord> photos_of(const QStringList &paths, QStringList &refused)
{
    // Each path is scanned by itself, so that an empty result can be blamed on the path that gave
    // it. A photo named twice, say by its file and by its folder, is in the list twice.
    QList<PhotoRecord> photos;
    for (const QString &given : paths) {
        const QString path = platform::normalize_path(given);
        const platform::PathInfo info(path);
        const QList<PhotoRecord> found = scan_paths({path}).photos;
        // A missing path also yields no photos, so this test comes first; otherwise a mistyped
        // name would be reported as an empty folder.
        if (!info.exists())
            refused << QStringLiteral("Not found: %1").arg(given);
        else if (info.is_file() && found.isEmpty())
            refused << QStringLiteral("Not a photo or clip: %1").arg(given);
        else if (found.isEmpty())
            refused << QStringLiteral("No photos found in: %1").arg(given);
        photos += found;
    }
    return photos;
}

// Marks or clears every photo, all or none; the number whose mark changed.
int apply(ThumbCache &cache, const QList<PhotoRecord> &photos, const std::optional<QString> &category)
{
    // No category means clear. Clearing goes by path and returns the store's own count, while
    // setting goes by the photo_key of each record.
    if (!category) {
        QStringList paths;
        for (const PhotoRecord &r : photos)
            paths << r.path;
        return cache.labels().clear(paths);
    }
    QList<PhotoKey> keys;
    for (const PhotoRecord &r : photos)
        keys << photo_key(r);
    cache.labels().set(keys, *category);
    // Counts the keys handed over, including photos that already had this mark.
    return int(keys.size());
}

int run_mark(const QCommandLineParser &parser, const SortOptions &opt)
{
    QStringList paths = opt.paths;
    std::optional<QString> category;
    // With --clear every argument is a path: "mark --clear animal" looks for a file or folder
    // named animal.
    if (!parser.isSet(OPT_CLEAR)) {
        // takeFirst needs a non-empty list; the dispatch ensures it by refusing a takes_paths
        // command without arguments. " Animal " becomes "animal" here, while the error below
        // quotes the word as typed.
        category = paths.takeFirst().trimmed().toLower();
        if (!LabelStore::accepts(*category)) {
            err_line(QStringLiteral("Unknown category \"%1\"; choose one of: %2, or --clear.")
                         .arg(opt.paths.first(), MANUAL_CATS.join(QStringLiteral(", "))));
            return EXIT_USAGE;
        }
        // In "mark animal" the dispatch counts the category as a path and lets the command
        // through, so the missing path is caught only here.
        if (paths.isEmpty()) {
            err_line(QStringLiteral("Name at least one photo file or folder after the category."));
            return EXIT_USAGE;
        }
    }
    QStringList refused;
    const QList<PhotoRecord> photos = photos_of(paths, refused);
    if (!refused.isEmpty()) {
        for (const QString &line : std::as_const(refused))
            err_line(line);
        err_line(QStringLiteral("Nothing was marked."));
        return EXIT_FAILED;
    }
    const std::shared_ptr<ThumbCache> cache = open_cache();
    if (!cache)
        return EXIT_FAILED;
    try {
        const int changed = apply(*cache, photos, category);
        if (category)
            err_line(QStringLiteral("%1 photos marked %2.").arg(changed).arg(*category));
        else
            err_line(QStringLiteral("Marks cleared from %1 of %2 photos.").arg(changed).arg(photos.size()));
    } catch (const CacheError &e) {
        // writes_paused separates a cache held by another program from other storage errors, which
        // are shown with their own text.
        if (cache->writes_paused())
            err_line(QStringLiteral("The cache %1 is in use by another program; the marks were not stored.")
                         .arg(cache->db_path()));
        else
            err_line(QStringLiteral("Cannot store the marks in %1: %2. Nothing was changed.")
                         .arg(cache->db_path(), e.text()));
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

void add_mark_options(QCommandLineParser &parser)
{
    parser.addOption({OPT_CLEAR, QStringLiteral("Remove the marks of the photos instead of setting one.")});
}

}  // namespace

Command mark_command()
{
    Command c;
    c.name = QStringLiteral("mark");
    c.usage = QStringLiteral("CATEGORY PATH... | --clear PATH...");
    c.synopsis = QStringLiteral("mark CATEGORY PATH...");
    c.summary = QStringLiteral("Set the category of photos by hand (or --clear it), as the\nwindow's A, P, V and E keys do");
    c.description =
        QStringLiteral("Sets the category of the photos by hand, as the A, P, V and E keys of the window do:\n"
                       "CATEGORY is animal, person, vehicle or empty. A mark wins over every model's result\n"
                       "and stays through model changes; \"sort\", \"archive\" and \"export\" file the photo\n"
                       "under it. It belongs to the file as it is now: a file replaced under the same name\n"
                       "loses it. --clear removes the marks, so the photos go back to their results.");
    // The category counts as one of these paths. "sorts" must stay false: the dispatch would then
    // test that each argument exists on disk, and refuse the category word.
    c.takes_paths = true;
    c.add_options = add_mark_options;
    c.run = run_mark;
    return c;
}

}  // namespace bw::cli
