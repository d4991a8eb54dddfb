#pragma once

// Clips written through FFmpeg's own libraries, with the container tags a
// camera writes (OpenCV's writer sets none).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <opencv2/core.hpp>

namespace bw::test {

struct ClipRecipe {
    QByteArray container;  // muxer: "avi", "mp4", "mov"
    QByteArray codec;      // encoder: "mjpeg", "h264"
    int frames = 10;
    int fps = 10;
    QList<QPair<QByteArray, QByteArray>> tags;  // container metadata, in FFmpeg's names
    bool metadata_keys = false;                 // MP4/MOV: every tag as a QuickTime key (Apple's keys)
};

// Whether this FFmpeg build has the muxer and the encoder.
bool can_write_clip(const ClipRecipe &recipe);

// Writes `recipe.frames` copies of the B,G,R `picture` (even sides); returns an
// empty string, or what failed.
QString write_clip(const QString &path, const ClipRecipe &recipe, const cv::Mat &picture);

}  // namespace bw::test
