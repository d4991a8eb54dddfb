/*
 * Connects the sort command to the shared sorting run: run_sort sets up a session and an engine
 * for one run and returns the exit code of sort_photos.
 */
#include "cli/commands.h"
#include "cli/sort_run.h"
#include "core/session/engine.h"
#include "core/session/sort_session.h"

namespace bw::cli {

namespace {

int run_sort(const QCommandLineParser &, const SortOptions &opt)
{
    // The engine works on this session, so the session is declared first and destroyed last.
    SortSession session;
    Engine engine(session);
    return sort_photos(opt, engine, true);
}

}  // namespace

Command sort_command()
{
    Command c;
    c.name = QStringLiteral("sort");
    c.usage = QStringLiteral("[options] PATH...");
    c.synopsis = QStringLiteral("sort PATH...");
    c.summary = QStringLiteral("Sort photos; prints path,category,confidence per photo");
    c.description = QStringLiteral("Sorts the photos in the given files and folders and prints one CSV line\n"
                                   "(path,category,confidence) per photo on stdout; progress and the summary go\n"
                                   "to stderr.");
    c.takes_paths = true;
    // Makes the dispatch add the sorting options, check that each path exists and fill the
    // SortOptions before run_sort is called.
    c.sorts = true;
    c.run = run_sort;
    return c;
}

}  // namespace bw::cli
