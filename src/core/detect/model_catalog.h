#pragma once

// The models a user can choose from: the .onnx files of the models folder,
// what each one is, and the identity under which its results are cached.

#include "core/detect/output_decoder.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace bw {

struct ModelInfo {
    QString path;
    QString file_name;
    qint64 size = 0;
    qint64 mtime_ms = 0;
    // Filled when the model loads; otherwise `error` says why it cannot be used.
    QString error;
    Family family = nullptr;
    int input_size = 0;
    ClassMapping mapping;

    bool usable() const { return error.isEmpty(); }
    // "animal: 3 classes, person: 1 class ..." for listings.
    QString mapping_text() const;
};

// Loads the model once per path, size and modification time (later calls
// answer from memory). Never throws. Any thread.
ModelInfo inspect_model(const QString &path);
// What inspect_model already knows about the file as it is now, without loading it.
std::optional<ModelInfo> known_model(const QString &path);

// The .onnx files of models_dir(), by name.
QStringList model_files();

// A model named by the user: a path to a file, or a file name (".onnx" may be
// left out) in models_dir(). Empty `name`: default_model(). nullopt when no
// such file exists.
std::optional<QString> resolve_model(const QString &name);

// The model a sort uses when none is named, the same for the window and the
// command line: the one chosen last in the window (remember_model) while its
// file is in the models folder and can be used, else available_model().
std::optional<QString> default_model();
// Remembers the window's choice (settings.json, by file name).
void remember_model(const QString &path);
// The rule behind default_model(), over the folder's files in name order:
// the remembered one, else MODEL_FILE, else the first that can be used.
// `usable` says whether a file can be used (a file not checked yet counts
// as usable). -1 when none can.
int default_model_index(const QStringList &paths, const std::function<bool(const QString &)> &usable);

// The model's name as shown to users and written into exports.
QString model_display_name(const QString &path);

// What cached results were made with: file name, size and modification time,
// the family adapter's revision, the closer look, ENGINE_REV. Any change
// gives another identity, so results are detected again.
QString model_identity(const QString &path, bool closer);

class ThumbCache;
// The identity under which a run with this model file (empty: none found)
// and look reads and stores its results. When the model can be used, it
// becomes the cache's current model (ThumbCache::use_model); a missing or
// unusable one changes nothing, so no result and no mark is ever dropped
// for it. A failing cache costs only that note (CacheError is absorbed).
QString use_model_results(ThumbCache &cache, const QString &path, bool closer);

}  // namespace bw
