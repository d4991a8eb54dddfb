#pragma once

// How a model's class names become our three labels: names from the model or
// a labels file beside it, the COCO rules, per-label floors. Nothing here needs
// the runtime, so the rules are testable on plain values. The layouts of the
// models' outputs are the families of output_decoder.h.

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace bw {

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
// Label indices are positions in DET_LABELS.
const QString &label_text(int label);
// NO_LABEL for a text that is no label.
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
