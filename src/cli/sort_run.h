#pragma once

// Driving a sort from the command line: the scan, the worker to its summary,
// and the summary on stderr. Every sorting command goes through here.

#include "cli/options.h"

#include <QString>

#include <memory>

namespace bw {
class Engine;
class ThumbCache;
}  // namespace bw

namespace bw::cli {

// Opens the cache, saying why not on failure (null then), and what became
// of the file when it was set aside or is used read-only.
std::shared_ptr<ThumbCache> open_cache();
// Says on stderr what became of the cache file since the last time.
void say_cache_notices(ThumbCache &cache);

// Scans, gives the engine's session the cache and the command's choices and
// sorts the photos; with `print_results` one line per photo on stdout. Folders
// and photos the scan could not read are listed on stderr (and given to
// `unreachable`) and make the exit code partial at least. The exit code.
int sort_photos(const SortOptions &opt, Engine &engine, bool print_results, PhotoFailures *unreachable = nullptr);

// Sorts quietly; false when the command has nothing to work on (`exit` then
// says why), else the session holds photos with a category.
bool sort_quietly(const SortOptions &opt, Engine &engine, const QString &nothing_text, int &exit,
                  PhotoFailures *unreachable = nullptr);

// Waits until the engine's run has ended, asking it to stop on Ctrl+C or
// SIGTERM. Returns at once when nothing runs.
void wait_for_run(Engine &engine);

}  // namespace bw::cli
