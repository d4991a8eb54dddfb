#pragma once

// The models a user can choose from: the .onnx files of the models folder,
// what each one is, and the identity under which its results are cached.

#include "core/base/errors.h"
#include "core/detect/output_decoder.h"

#include <QByteArray>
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
    ErrorKind error_kind = ErrorKind::Failure;
    Family family = nullptr;
    int input_size = 0;
    ClassMapping mapping;

    bool usable() const { return error.isEmpty(); }
    // "animal: 3 classes, person: 1 class ..." for listings.
    QString mapping_text() const;
};

// Seconds a model may take to load and answer one blank image when inspected.
// The largest camera-trap models need a few; one that takes longer is refused.
inline constexpr int INSPECT_SECONDS = 30;

// What the model is and whether it can be used: loaded and run once on a
// blank image, in a child process (brushwick-cli beside this program) that is
// ended after INSPECT_SECONDS or as soon as `cancelled` says so, since a model
// may load or run for ever. Answers from memory for content seen before. A
// cancelled inspection is not remembered and says so in `error`. Without the
// helper program it runs in this process. Never throws. Any thread.
ModelInfo inspect_model(const QString &path, const std::function<bool()> &cancelled = {});
// The same in this process, without a time limit: what the child runs.
ModelInfo inspect_model_here(const QString &path);
// What inspect_model already knows about the file as it is now, without
// loading or hashing it.
std::optional<ModelInfo> known_model(const QString &path);

// ModelInfo as the child hands it over.
QByteArray model_info_json(const ModelInfo &info);
std::optional<ModelInfo> model_info_from_json(const QByteArray &json);
// The hidden command line of the child: brushwick-cli INSPECT_OPTION HEX, where
// HEX carries the path's bytes, so that no name is changed on the way.
inline const QString INSPECT_OPTION = QStringLiteral("--inspect-model");
QString inspect_argument(const QString &path);
QString path_of_inspect_argument(const QString &argument);
// Another program and time limit for the child (tests); an empty program
// restores brushwick-cli beside this program.
void set_model_inspector(const QString &program, int time_limit_ms = INSPECT_SECONDS * 1000);

// The identity of the model file's content: a hash of its bytes. The hash is
// kept in a small file beside the cache with the path, size, modification
// time and change stamp it was made for, and made again when one of them
// changed. `cancelled` may end the hashing of a large file (empty result then,
// as for a file that cannot be read).
QString model_content_id(const QString &path, const std::function<bool()> &cancelled = {});

// The .onnx files of models_dir(), by name.
QStringList model_files();

// A model named by the user: a path to a file, or a file name (".onnx" may be
// left out) in models_dir(). Empty `name`: default_model(). nullopt when no
// such file exists.
std::optional<QString> resolve_model(const QString &name);

// The model a sort uses when none is named, the same for the window and the
// command line: the one chosen last in the window (remember_model) while its
// file is in the models folder and is not known to be unusable, else
// available_model(). Never loads a model.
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

// What cached results were made with (resolve_model_ref's key): any change of
// content, family adapter, look, labels file or engine gives another
// identity, so results are detected again; a model only touched keeps its
// results.
QString model_identity(const QString &path, bool closer);

class ThumbCache;
struct ModelRef;
// A run with this model reads and stores its results: when it can be used, it
// becomes the cache's current model (ThumbCache::use_model); a missing or
// unusable one changes nothing, so no result and no mark is ever dropped for
// it. A failing cache costs only that note (CacheError is absorbed).
void use_model_results(ThumbCache &cache, const ModelRef &model);

}  // namespace bw
