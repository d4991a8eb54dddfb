#pragma once

// Driving a sort from the command line: the scan, the worker to its summary,
// and the summary on stderr. Every sorting command goes through here.

#include "cli/options.h"

#include <QString>

#include <memory>

namespace bw {
class PhotoSet;
class ThumbCache;
}  // namespace bw

namespace bw::cli {

// Opens the cache, saying why not on failure (null then).
std::shared_ptr<ThumbCache> open_cache();

// Scans, checks the model identifier and sorts the photos into `photos`;
// with `print_results` one line per photo on stdout. The exit code.
int sort_photos(const SortOptions &opt, PhotoSet &photos, bool print_results);

// Sorts quietly; false when the command has nothing to work on (`exit` then
// says why), else the set holds photos with a category.
bool sort_quietly(const SortOptions &opt, PhotoSet &photos, const QString &nothing_text, int &exit);

}  // namespace bw::cli
