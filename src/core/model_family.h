#pragma once

// Detector model families: how a model's output is laid out, what input it
// expects, and how its class names become our three labels. Nothing here needs
// the runtime, so the rules are testable on plain values.

#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace bw {

enum class Family {
    yolox,        // 1 x cells x (5 + classes), grid offsets and log sizes, B,G,R 0..255
    yolov5,       // 1 x 3*cells x (5 + classes), boxes in input pixels, R,G,B 0..1
    ultralytics,  // 1 x (4 + classes) x cells, no objectness, R,G,B 0..1
};

// "YOLOX", "YOLOv5", "YOLOv8+".
QString family_name(Family family);
// Bumped whenever a family's pre-processing or decoding changes its results.
int family_revision(Family family);

struct InputFormat {
    bool bgr = false;         // planes B,G,R instead of R,G,B
    bool unit_range = false;  // values 0..1 instead of 0..255
};
InputFormat input_format(Family family);

// Cells of the grids for strides 8, 16, 32 (and 64 when `p6`) at input side s.
int64_t grid_cells(int s, bool p6 = false);

struct OutputLayout {
    Family family = Family::yolox;
    int classes = 0;
    int64_t rows = 0;  // candidate boxes per image
};

// The family whose layout fits `shape` (the first output, batch included) at
// input side s; `ultralytics_meta` when the file says it was written by that
// exporter. Sets `why` to a text naming what was found when nothing fits.
std::optional<OutputLayout> match_layout(const std::vector<int64_t> &shape, int s, bool ultralytics_meta,
                                         QString *why);

// Class names as the exporters write them: a Python dict {0: 'animal', ...}
// or a list ['animal', ...] (JSON quoting works too). nullopt when unreadable.
std::optional<QStringList> parse_names(const QString &text);

const QStringList &coco_names();

// A labels file beside the model (<model>.labels.json): a list of names, a map
// name -> "animal" | "person" | "vehicle" | "ignore", or an object with
// "names", "labels" and "floors" (label -> lowest sure confidence).
struct Sidecar {
    std::optional<QStringList> names;
    QHash<QString, QString> labels;
    QHash<QString, double> floors;
};
QString sidecar_path(const QString &model_path);
// nullopt for no file; throws DetectorError for a file that cannot be used.
std::optional<Sidecar> read_sidecar(const QString &path);

inline constexpr int NO_LABEL = -1;
// Label indices: 0 person, 1 vehicle, 2 animal (texts from label_text()).
const QString &label_text(int label);
int label_index(const QString &text);
// Label index of a COCO class as the COCO mapping files it, or NO_LABEL.
int coco_label(int cls);

struct ClassMapping {
    std::vector<int> label_of_class;  // NO_LABEL for classes that give no detection
    QStringList names;                // one per class, may be empty strings
    QHash<QString, double> floors;    // label -> lowest sure confidence
    bool coco = false;                // COCO classes: the boat rule applies
    QString source;                   // "COCO", "model", "labels file"
};

// Names from the model (`meta_names`) win over the sidecar's list; the
// sidecar's map wins over the built-in rules. Throws DetectorError when no
// class maps to a label or the names do not fit the class count.
ClassMapping class_mapping(int classes, const std::optional<QStringList> &meta_names,
                           const std::optional<Sidecar> &sidecar, const QString &model_file);

}  // namespace bw
