#pragma once

// The JPEG half of image_decode: libjpeg reading the file through read calls
// (never a memory map, so a file cut short while it is read is a damaged
// photo, not a crash), within the pixel, scan and memory limits.

#include "core/media/decode_memory.h"
#include "core/media/image_decode.h"

#include <opencv2/core.hpp>

#include <functional>

class QIODevice;

namespace bw {

struct JpegRequest {
    int max_side = 0;  // DCT scaling keeps the longer side at least this; <= 0 full size
    DamagedJpeg damaged = DamagedJpeg::Refuse;
    const std::function<bool()> *cancelled = nullptr;
};

struct JpegPixels {
    cv::Mat stored;         // B,G,R as stored in the file (no EXIF turn); empty on failure
    cv::Size stored_full;   // full size as stored; 0 x 0 when the header was not read
    int orientation = 1;    // EXIF orientation 1..8
    DecodeFailure failure = DecodeFailure::None;
    bool damaged = false;   // DamagedJpeg::Keep or Partial gave a picture with missing parts
    double read_share = 1.0;  // rows decoded before the first fault / all rows
};

// Decodes the JPEG read from `file` (opened, at its start). `memory` takes the
// decode's share of DECODE_MEMORY_BUDGET before any pixel is decoded; the
// caller keeps it while it works on the pixels.
JpegPixels decode_jpeg_file(QIODevice &file, const JpegRequest &request, DecodeMemoryShare &memory);

}  // namespace bw
