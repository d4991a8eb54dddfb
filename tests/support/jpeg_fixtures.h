#pragma once

#include <QByteArray>

namespace bw::test {

// A JPEG of a smooth gradient written by libjpeg itself. scans <= 0: baseline.
// scans > 0: progressive with exactly that many scans (at least 190 for
// three components: one DC scan, a first scan of each coefficient of each
// component, then refinements in turn, up to 379), or libjpeg's own simple
// progression when scans == 1. `subsampled`: 4:2:0, else 4:4:4.
QByteArray libjpeg_encode(int width, int height, int scans = 0, bool subsampled = true);

}  // namespace bw::test
