/*
 * Finds out whether a model file can be used, remembers the answer, and chooses and identifies the
 * model of a run. inspect_model() goes from cheap to costly: the file's presence, its declared
 * input side, its content hash, answers in memory, answers on disk, and last a child process that
 * loads and runs the model, or this process when there is no child program. Answers are keyed by
 * content, not by path or time. resolve_model_ref() joins choice and inspection into the key that
 * identifies results. Each shared store has its own mutex, and neither hashing a model nor waiting
 * for the child happens under one.
 */
#include "core/detect/model_catalog.h"
#include "core/detect/onnx_file.h"
#include "core/detect/model_ref.h"

#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/detect/detector.h"
#include "core/base/settings.h"
#include "core/store/thumbcache.h"

#include "platform/platform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QProcess>
#include <QSaveFile>

#include <opencv2/core.hpp>

namespace bw {

namespace {

const QString KEY_MODEL = QStringLiteral("model");

}  // namespace

// Labels come in the order of DET_LABELS, and a label without classes is left out. Ten class names
// show as four and "+6"; a floor of 0 or none adds no "sure from".
QString ModelInfo::mapping_text() const
{
    QStringList parts;
    for (const QString &label : DET_LABELS) {
        QStringList names;
        for (size_t c = 0; c < mapping.label_of_class.size(); ++c) {
            if (mapping.label_of_class[c] == label_index(label))
                names << mapping.names.value(int(c));
        }
        if (names.isEmpty())
            continue;
        // Long lists (COCO's ten animals) are cut to keep one line readable.
        QString shown = names.mid(0, 4).join(QStringLiteral(", "));
        if (names.size() > 4)
            shown += QStringLiteral(" +%1").arg(names.size() - 4);
        QString part = QStringLiteral("%1 <- %2").arg(label, shown);
        if (mapping.floors.value(label, 0.0) > 0.0)
            part += QStringLiteral(" (sure from %1)").arg(mapping.floors.value(label));
        parts << part;
    }
    return parts.join(QStringLiteral("; "));
}

namespace {

// What was learnt about each model, by its content and its labels file.
QMutex g_known_mutex;
// Keyed by known_key() and kept until the program ends. Unlike g_facts it also holds time-outs and
// crashes, so within one run such a model is not tried again unless its content, labels file or
// name changes.
QHash<QString, ModelInfo> g_known;

QMutex g_inspector_mutex;
// Empty means the default program, which inspector_program() works out. This and the time limit
// are guarded by g_inspector_mutex.
QString g_inspector_program;
int g_inspect_limit_ms = INSPECT_SECONDS * 1000;

ModelInfo file_facts(const QString &path)
{
    const QFileInfo fi(path);
    ModelInfo info;
    info.path = path;
    info.file_name = fi.fileName();
    info.size = fi.size();
    info.mtime_ms = fi.lastModified().toMSecsSinceEpoch();
    return info;
}

// ---- content identity ----

const QCryptographicHash::Algorithm HASH = QCryptographicHash::Sha256;
const QString HASH_PREFIX = QStringLiteral("sha256:");
constexpr int MAX_KEPT_HASHES = 64;

QString hashes_file()
{
    return join_path(user_data_dir(), QStringLiteral("model_hashes.json"));
}

// What a hash was made for: when any part differs, the file may have changed.
QString file_state(const QString &path)
{
    const QFileInfo fi(path);
    return QStringLiteral("%1|%2|%3")
        .arg(fi.size())
        .arg(fi.lastModified().toMSecsSinceEpoch())
        .arg(platform::change_stamp(path));
}

// Guards the map, the loaded flag and the writing of the file. load_hashes() and save_hashes()
// take no lock themselves; the caller must hold this one.
QMutex g_hash_mutex;
// path -> {state, hash}; loaded from the file once.
QHash<QString, QPair<QString, QString>> g_hashes;
bool g_hashes_loaded = false;

void load_hashes()
{
    if (g_hashes_loaded)
        return;
    // Set before reading, so a missing, oversized or broken file is tried once and then counts as
    // empty.
    g_hashes_loaded = true;
    QFile file(hashes_file());
    if (file.size() > 1024 * 1024 || !file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        const QString state = entry.value(QLatin1String("state")).toString();
        const QString hash = entry.value(QLatin1String("hash")).toString();
        // An entry without a state or with another kind of hash is skipped; that model is simply
        // hashed again when needed.
        if (!state.isEmpty() && hash.startsWith(HASH_PREFIX))
            g_hashes.insert(it.key(), {state, hash});
    }
}

// Written whole to a temporary and renamed; losing it costs only a hash.
void save_hashes()
{
    // Writes the map as it stands, so load_hashes() must have run before, or the entries on disk
    // would be lost. model_content_id() sees to that by asking known_content_id() first.
    QJsonObject root;
    for (auto it = g_hashes.constBegin(); it != g_hashes.constEnd(); ++it) {
        // Which entries fall past the limit follows the order of QHash, not their age. They stay
        // in memory for this run.
        if (root.size() >= MAX_KEPT_HASHES)
            break;
        root.insert(it.key(), QJsonObject{{QStringLiteral("state"), it.value().first},
                                          {QStringLiteral("hash"), it.value().second}});
    }
    QDir().mkpath(user_data_dir());
    QSaveFile file(hashes_file());
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

// Reads 1 MiB at a time, so a large model never sits in memory whole and a cancel is noticed
// between chunks. An empty result means cancelled, not opened or failed while reading; the caller
// cannot tell which from the result alone.
QString hash_of_file(const QString &path, const std::function<bool()> &cancelled)
{
    QFile file(path);
    if (!platform::open_file(file, path, QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(HASH);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancelled && cancelled())
            return {};
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n < 0)
            return {};
        if (n == 0)
            break;
        // Only the n bytes just read are added; the rest of the chunk may be uninitialised or left
        // from the read before.
        hash.addData(QByteArrayView(chunk.constData(), n));
    }
    return HASH_PREFIX + QString::fromLatin1(hash.result().toHex());
}

// The hash as known for the file's present state; empty when not known.
QString known_content_id(const QString &path, const QString &state)
{
    QMutexLocker lock(&g_hash_mutex);
    load_hashes();
    // The absolute path is the key, so a relative and a full path to one file share an entry. A
    // differing state gives an empty result, which makes model_content_id() read the file again.
    const auto it = g_hashes.constFind(QFileInfo(path).absoluteFilePath());
    return it != g_hashes.constEnd() && it->first == state ? it->second : QString();
}

// The labels file changes the mapping and floors, so its content counts as well.
QString labels_id(const QString &model_path)
{
    // No labels file gives an empty text, an oversized or unopenable one a fixed text, and any
    // other its hash. Adding, editing or removing the file therefore changes both known_key() and
    // the key of the results.
    QFile file(sidecar_path(model_path));
    if (!file.exists())
        return {};
    if (file.size() > 4 * 1024 * 1024 || !file.open(QIODevice::ReadOnly))
        return QStringLiteral("labels unreadable");
    return QStringLiteral("labels ") + QString::fromLatin1(QCryptographicHash::hash(file.readAll(), HASH).toHex());
}

// The name too, as refusals name the file.
QString known_key(const QString &content_id, const QString &model_path)
{
    return content_id + QLatin1Char('|') + labels_id(model_path) + QLatin1Char('|') + QFileInfo(model_path).fileName();
}

// The remembered facts, with the file's own name and times.
ModelInfo as_found(ModelInfo info, const ModelInfo &facts)
{
    // The remembered entry may come from a copy in another folder or with another time, since the
    // key holds only content, labels and file name. Whatever belongs to the place on disk is taken
    // from `facts`.
    info.path = facts.path;
    info.file_name = facts.file_name;
    info.size = facts.size;
    info.mtime_ms = facts.mtime_ms;
    return info;
}

// ---- facts kept between runs ----

// The child's answers, by model content, labels file, name and the child
// program itself (so that another build of it asks again); a time-out or a crash is
// never kept, as it may be the machine's moment rather than the model.
constexpr int MAX_KEPT_FACTS = 64;
// Guards the map, its loaded flag and the writing of the facts file.
QMutex g_facts_mutex;
// The values are compact JSON as model_info_json() writes it, turned into a ModelInfo only when
// looked up.
QHash<QString, QByteArray> g_facts;
bool g_facts_loaded = false;

QString facts_file()
{
    return join_path(user_data_dir(), QStringLiteral("model_facts.json"));
}

// Reads the facts file on the first call only. An entry that no longer parses counts as not kept,
// so the child is asked again and its answer replaces the entry.
std::optional<ModelInfo> kept_facts(const QString &key)
{
    QMutexLocker lock(&g_facts_mutex);
    if (!g_facts_loaded) {
        g_facts_loaded = true;
        QFile file(facts_file());
        if (file.size() <= 4 * 1024 * 1024 && file.open(QIODevice::ReadOnly)) {
            const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
            for (auto it = root.begin(); it != root.end(); ++it)
                g_facts.insert(it.key(), QJsonDocument(it.value().toObject()).toJson(QJsonDocument::Compact));
        }
    }
    const auto it = g_facts.constFind(key);
    return it == g_facts.constEnd() ? std::nullopt : model_info_from_json(*it);
}

// Expects kept_facts() to have been called before, as inspect_model() does: this function does not
// load the file, and writing an unloaded map would drop the answers of earlier runs.
void keep_facts(const QString &key, const ModelInfo &info)
{
    QMutexLocker lock(&g_facts_mutex);
    g_facts.insert(key, model_info_json(info));
    QJsonObject root;
    for (auto it = g_facts.constBegin(); it != g_facts.constEnd() && root.size() < MAX_KEPT_FACTS; ++it)
        root.insert(it.key(), QJsonDocument::fromJson(it.value()).object());
    QDir().mkpath(user_data_dir());
    QSaveFile file(facts_file());
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

// ---- the child ----

QString inspector_program()
{
    QMutexLocker lock(&g_inspector_mutex);
    if (!g_inspector_program.isEmpty())
        return g_inspector_program;
    return join_path(resource_dir(), platform::program_file_name(QStringLiteral("brushwick-cli")));
}

int inspect_limit_ms()
{
    QMutexLocker lock(&g_inspector_mutex);
    return g_inspect_limit_ms;
}

// The child's answer; nothing when cancelled. `answered`: the child itself
// answered (not a time-out, a crash or a failed start).
std::optional<ModelInfo> inspect_in_child(const QString &program, const ModelInfo &facts,
                                          const std::function<bool()> &cancelled, bool *answered)
{
    *answered = false;
    ModelInfo info = facts;
    QProcess child;
    child.setProgram(program);
    child.setArguments({INSPECT_OPTION, inspect_argument(facts.path)});
    // With the null device as its input, a child that tries to read gets the end of input at once
    // instead of waiting for someone to type.
    child.setStandardInputFile(QProcess::nullDevice());
    child.start();
    if (!child.waitForStarted(10000)) {
        info.error = QStringLiteral("%1: the model inspector %2 cannot be started: %3")
                         .arg(facts.file_name, QDir::toNativeSeparators(program), child.errorString());
        return info;
    }
    // Read once, so a call of set_model_inspector() meanwhile affects the next child, not this
    // one.
    const int limit = inspect_limit_ms();
    QElapsedTimer clock;
    clock.start();
    // Each round waits at most 50 ms for the child, then looks at the cancel and the time limit.
    // Both therefore take effect soon even when the model never finishes its run.
    while (!child.waitForFinished(50)) {
        if (cancelled && cancelled()) {
            child.kill();
            child.waitForFinished(5000);
            return std::nullopt;
        }
        if (clock.elapsed() > limit) {
            // After the kill the wait lets the process really end before the QProcess is
            // destroyed; it is bounded, so the caller is not held for long.
            child.kill();
            child.waitForFinished(5000);
            info.error = QStringLiteral("%1 gave no answer within %2 s when loaded and run on a blank image")
                             .arg(facts.file_name)
                             .arg(limit / 1000.0);
            return info;
        }
    }
    const QByteArray out = child.readAllStandardOutput();
    // A refusal from the child, an answer whose `error` is set, is an answer too and gets kept.
    // Exit code 0 with output that does not parse falls through and is reported as a failed load.
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0) {
        if (std::optional<ModelInfo> answer = model_info_from_json(out)) {
            *answered = true;
            return as_found(*answer, facts);
        }
    }
    // Only the last 300 characters are shown, as the message before a failure tends to stand at
    // the end.
    const QString said = QString::fromUtf8(child.readAllStandardError()).trimmed().right(300);
    info.error = QStringLiteral("%1: loading the model failed (%2)%3")
                     .arg(facts.file_name,
                          child.exitStatus() == QProcess::NormalExit ? QStringLiteral("exit code %1").arg(child.exitCode())
                                                                     : QStringLiteral("crashed"),
                          said.isEmpty() ? QString() : QStringLiteral(": ") + said);
    return info;
}

}  // namespace

// Applies to children started from now on. An empty program brings back the default one; answers
// already remembered stay.
void set_model_inspector(const QString &program, int time_limit_ms)
{
    QMutexLocker lock(&g_inspector_mutex);
    g_inspector_program = program;
    g_inspect_limit_ms = time_limit_ms;
}

// Hex digits pass through any command line unchanged, whatever spaces, quotes or non-ASCII
// characters the path has: the bytes 61 2e become "612e". path_of_inspect_argument() reverses it.
QString inspect_argument(const QString &path)
{
    return QString::fromLatin1(platform::native_path(path).toHex());
}

QString path_of_inspect_argument(const QString &argument)
{
    return platform::from_native(QByteArray::fromHex(argument.toLatin1()));
}

// Reuses the stored hash while size, modification time and change stamp are as before, since
// reading a large model takes long. An empty result means cancelled, unreadable or changed during
// the read; nothing is stored then and the next call reads again.
QString model_content_id(const QString &path, const std::function<bool()> &cancelled)
{
    const QString state = file_state(path);
    if (QString known = known_content_id(path, state); !known.isEmpty())
        return known;
    const QString hash = hash_of_file(path, cancelled);
    // The file may have changed while it was read; then the hash is of neither state.
    if (hash.isEmpty() || file_state(path) != state)
        return {};
    QMutexLocker lock(&g_hash_mutex);
    g_hashes.insert(QFileInfo(path).absoluteFilePath(), {state, hash});
    save_hashes();
    return hash;
}

// Never reads the model's content: it needs a hash already known for the present file state and an
// answer in g_known. Nothing returned means not known yet, not unusable; answers that are only in
// the facts file do not count.
std::optional<ModelInfo> known_model(const QString &path)
{
    const QString id = known_content_id(path, file_state(path));
    if (id.isEmpty())
        return std::nullopt;
    const QString key = known_key(id, path);
    QMutexLocker lock(&g_known_mutex);
    const auto it = g_known.constFind(key);
    if (it == g_known.constEnd())
        return std::nullopt;
    return as_found(*it, file_facts(path));
}

namespace {

// The file's own facts; `error` names the path when there is no file.
ModelInfo facts_or_missing(const QString &path)
{
    ModelInfo info = file_facts(path);
    if (!QFileInfo(path).isFile()) {
        info.error = path;
        info.error_kind = ErrorKind::MissingModel;
    }
    return info;
}

}  // namespace

// Loads and runs the model in the calling process without a time limit or a stopper, so a model
// that crashes or never ends takes the caller with it. inspect_model() uses it only when there is
// no child program to ask.
ModelInfo inspect_model_here(const QString &path)
{
    ModelInfo info = facts_or_missing(path);
    if (!info.error.isEmpty())
        return info;
    try {
        Detector det(DetectorOptions{path, false, 0, nullptr});
        info.family = det.family();
        info.input_size = det.input_size();
        info.mapping = det.mapping();
        // Loading tells the layout; one run tells whether the model answers,
        // in time and with scores, before any photo depends on it.
        try {
            const int s = det.input_size();
            det.detect(cv::Mat(s, s, CV_8UC3, cv::Scalar::all(LETTERBOX_GREY)));
        } catch (const Error &e) {
            // Thrown out of the inner handler, this reaches the outer one below, which stores its
            // text and kind as for a failed load.
            throw DetectorError(QStringLiteral("%1: on a blank image: %2").arg(info.file_name, e.text()));
        } catch (const std::exception &e) {
            throw DetectorError(
                QStringLiteral("%1: on a blank image: %2").arg(info.file_name, QString::fromUtf8(e.what())));
        }
    } catch (const Error &e) {
        info.error = e.text();
        info.error_kind = e.kind();
    } catch (const std::exception &e) {
        info.error = QString::fromUtf8(e.what());
    }
    if (info.error.isEmpty())
        return info;
    // A model can load and still fail on the blank image, after these were filled in. They are
    // reset so that a refused model carries no family, size or mapping.
    info.family = nullptr;
    info.input_size = 0;
    info.mapping = ClassMapping{};
    return info;
}

ModelInfo inspect_model(const QString &path, const std::function<bool()> &cancelled)
{
    ModelInfo info = facts_or_missing(path);
    if (!info.error.isEmpty())
        return info;
    // What the file declares is read in a few reads: a file that is no model,
    // or declares what is refused anyway, is not loaded by anyone.
    try {
        // The returned side is not needed; what counts is whether reading the file or checking its
        // declaration throws.
        declared_input_side(read_onnx_file(path), info.file_name);
    } catch (const Error &e) {
        info.error = e.text();
        info.error_kind = e.kind();
        return info;
    }
    const QString id = model_content_id(path, cancelled);
    // Returned without being remembered, so the next call tries again. `cancelled` is asked once
    // more because the empty id does not tell a cancel from a failed read.
    if (id.isEmpty()) {
        info.error = cancelled && cancelled() ? QStringLiteral("%1: inspection cancelled").arg(info.file_name)
                                              : QStringLiteral("%1 cannot be read").arg(info.file_name);
        return info;
    }
    const QString key = known_key(id, path);
    {
        // The lock ends with this block, as the child may run up to the time limit. Two threads
        // may thus inspect the same model at once; the later answer then replaces the earlier
        // under the same key.
        QMutexLocker lock(&g_known_mutex);
        const auto it = g_known.constFind(key);
        if (it != g_known.constEnd())
            return as_found(*it, info);
    }
    const QString program = inspector_program();
    if (QFileInfo(program).isFile()) {
        // The child program's size, time and change stamp are part of this key, so answers from a
        // different build of it are not found.
        const QString kept_key = key + QLatin1Char('|') + file_state(program);
        if (const std::optional<ModelInfo> kept = kept_facts(kept_key)) {
            info = as_found(*kept, info);
        } else {
            bool answered = false;
            const std::optional<ModelInfo> answer = inspect_in_child(program, info, cancelled, &answered);
            if (!answer) {
                info.error = QStringLiteral("%1: inspection cancelled").arg(info.file_name);
                return info;
            }
            info = *answer;
            // A time-out or crash is not written to disk but still reaches g_known below: it holds
            // for this run, and the next run asks again.
            if (answered)
                keep_facts(kept_key, info);
        }
    } else {
        info = inspect_model_here(path);
    }
    QMutexLocker lock(&g_known_mutex);
    g_known.insert(key, info);
    return info;
}

// Path, file name, size and time are left out, since as_found() fills them in from the file at
// hand. The family goes by its name, as a pointer means nothing in another process or a later run.
QByteArray model_info_json(const ModelInfo &info)
{
    QJsonObject o;
    o.insert(QStringLiteral("error"), info.error);
    o.insert(QStringLiteral("error_kind"), int(info.error_kind));
    o.insert(QStringLiteral("family"), family_name(info.family));
    o.insert(QStringLiteral("input_size"), info.input_size);
    QJsonArray labels;
    for (int label : info.mapping.label_of_class)
        labels.append(label);
    QJsonObject floors;
    for (auto it = info.mapping.floors.constBegin(); it != info.mapping.floors.constEnd(); ++it)
        floors.insert(it.key(), it.value());
    o.insert(QStringLiteral("mapping"), QJsonObject{{QStringLiteral("names"), QJsonArray::fromStringList(info.mapping.names)},
                                                    {QStringLiteral("labels"), labels},
                                                    {QStringLiteral("floors"), floors},
                                                    {QStringLiteral("coco"), info.mapping.coco},
                                                    {QStringLiteral("source"), info.mapping.source}});
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Reads what model_info_json() wrote, from the child or from the facts file. Nothing is returned
// for text that is no JSON object or whose parts do not fit together; a refusal comes back as an
// info with `error` set.
std::optional<ModelInfo> model_info_from_json(const QByteArray &json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    ModelInfo info;
    info.error = o.value(QLatin1String("error")).toString();
    const int kind = o.value(QLatin1String("error_kind")).toInt();
    // Any number other than the two listed, a missing one included, becomes a plain Failure rather
    // than an invalid enum value.
    info.error_kind = kind == int(ErrorKind::MissingModel)     ? ErrorKind::MissingModel
                      : kind == int(ErrorKind::MissingRuntime) ? ErrorKind::MissingRuntime
                                                               : ErrorKind::Failure;
    if (!info.error.isEmpty())
        return info;
    const QString family = o.value(QLatin1String("family")).toString();
    // The name is looked up among this program's own decoders. One that none of them bears turns
    // the answer into an error.
    for (Family f : output_decoders()) {
        if (f->name() == family)
            info.family = f;
    }
    if (!info.family) {
        info.error = QStringLiteral("unknown family %1").arg(family);
        return info;
    }
    info.input_size = o.value(QLatin1String("input_size")).toInt();
    const QJsonObject m = o.value(QLatin1String("mapping")).toObject();
    for (const QJsonValue &v : m.value(QLatin1String("names")).toArray())
        info.mapping.names << v.toString();
    for (const QJsonValue &v : m.value(QLatin1String("labels")).toArray()) {
        // A label that is missing, not a number or outside DET_LABELS becomes NO_LABEL, so later
        // code can use any other value as an index.
        const int label = v.toInt(NO_LABEL);
        info.mapping.label_of_class.push_back(label >= 0 && label < DET_LABELS.size() ? label : NO_LABEL);
    }
    const QJsonObject floors = m.value(QLatin1String("floors")).toObject();
    for (auto it = floors.begin(); it != floors.end(); ++it)
        info.mapping.floors.insert(it.key(), it.value().toDouble());
    info.mapping.coco = m.value(QLatin1String("coco")).toBool();
    info.mapping.source = m.value(QLatin1String("source")).toString();
    // A class number indexes both lists, so they must be equally long: 80 names with 79 labels are
    // rejected as a whole.
    if (info.input_size <= 0 || info.mapping.names.size() != qsizetype(info.mapping.label_of_class.size()))
        return std::nullopt;
    return info;
}

QStringList model_files()
{
    const QDir dir(models_dir());
    QStringList out;
    for (const QString &name : dir.entryList({QStringLiteral("*.onnx")}, QDir::Files, QDir::Name))
        out << join_path(models_dir(), name);
    return out;
}

// Returns the first usable index, trying the remembered name, then MODEL_FILE, then the rest in
// list order. For a.onnx, coco-yolox-s.onnx and m.onnx with m.onnx remembered, the order is 2, 1,
// 0. A remembered file that is gone adds nothing, and -1 means that none is usable.
int default_model_index(const QStringList &paths, const std::function<bool(const QString &)> &usable)
{
    const QString remembered = setting(KEY_MODEL).toString();
    QList<int> order;
    for (const QString &wanted : {remembered, MODEL_FILE}) {
        for (int i = 0; i < paths.size(); ++i)
            if (!wanted.isEmpty() && QFileInfo(paths[i]).fileName() == wanted && !order.contains(i))
                order << i;
    }
    for (int i = 0; i < paths.size(); ++i)
        if (!order.contains(i))
            order << i;
    for (int i : std::as_const(order))
        if (usable(paths[i]))
            return i;
    return -1;
}

std::optional<QString> default_model()
{
    const QStringList paths = model_files();
    // Only what is known already: choosing must never wait for a model to load.
    const int i = default_model_index(paths, [](const QString &path) {
        const std::optional<ModelInfo> known = known_model(path);
        // A model not inspected yet counts as usable. It may still be refused later; from then on
        // this run knows it and passes over it.
        return !known || known->usable();
    });
    if (i < 0)
        return available_model();  // none usable: the sort says why
    return paths[i];
}

// Only the file name is stored, which is what default_model_index() compares, so the choice still
// holds when the models folder moves.
void remember_model(const QString &path)
{
    if (!path.isEmpty())
        write_setting(KEY_MODEL, QFileInfo(path).fileName());
}

// An existing file, also one relative to the current directory, wins over the models folder.
// Otherwise "m" is tried there as "m" and then as "m.onnx". A name with either kind of slash is
// never looked up in the folder.
std::optional<QString> resolve_model(const QString &name)
{
    if (name.isEmpty())
        return default_model();
    if (QFileInfo(name).isFile())
        return name;
    // A bare name lives in the models folder; a path elsewhere must exist as given.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return std::nullopt;
    for (const QString &candidate : {name, name + QStringLiteral(".onnx")}) {
        const QString path = join_path(models_dir(), candidate);
        if (QFileInfo(path).isFile())
            return path;
    }
    return std::nullopt;
}

QString model_display_name(const QString &path)
{
    return QFileInfo(path).fileName();
}

namespace {

// The name leads the identity; a '|' in it must not end it.
QString escaped_name(const QString &name)
{
    QString out = name;
    // '%' has to go first, or the signs added by the next lines would be escaped again: "a|b"
    // would end as "a%257Cb" instead of "a%7Cb".
    out.replace(QLatin1Char('%'), QStringLiteral("%25"));
    out.replace(QLatin1Char('|'), QStringLiteral("%7C"));
    out.replace(QLatin1Char('@'), QStringLiteral("%40"));
    return out;
}

}  // namespace

// Holds no '|', which is how model_name_of() tells that there is no name in it.
QString no_model_key()
{
    return QStringLiteral("none@") + ENGINE_REV;
}

QString model_name_of(const QString &key)
{
    if (!key.contains(QLatin1Char('|')))
        return {};
    QString name = key.section(QLatin1Char('|'), 0, 0);
    name.replace(QStringLiteral("%7C"), QStringLiteral("|"));
    name.replace(QStringLiteral("%40"), QStringLiteral("@"));
    // Undone last, the reverse of escaped_name(). A file really called "a%7Cb" is stored as
    // "a%257Cb"; restoring '%' first would turn it into "a|b".
    name.replace(QStringLiteral("%25"), QStringLiteral("%"));
    return name;
}

QHash<QString, double> ModelRef::floors() const
{
    // A refused model has an empty mapping and so no floors of its own.
    return usable() ? info.mapping.floors : coco_floors();
}

ModelRef resolve_model_ref(const QString &name, bool closer, const std::function<bool()> &cancelled)
{
    ModelRef ref;
    ref.closer = closer;
    ref.key = no_model_key();
    const std::optional<QString> path = resolve_model(name);
    if (!path)
        return ref;
    ref.path = *path;
    ref.name = model_display_name(*path);
    ref.info = inspect_model(*path, cancelled);
    // The family's revision is in the key, so raising it separates new results from those decoded
    // the old way. A refused model still gets a key of its own.
    const QString adapter = ref.info.usable() ? QStringLiteral("%1-r%2")
                                                    .arg(family_name(ref.info.family))
                                                    .arg(family_revision(ref.info.family))
                                              : QStringLiteral("unusable");
    const QString labels = labels_id(*path);
    // Usually answered from the hash that inspect_model() has just stored. It is empty when that
    // was cancelled or the file cannot be read.
    const QString content = model_content_id(*path, cancelled);
    // The name leads so that results whose identity alone is stored still
    // name their model (model_name_of); the content decides whether results
    // are the model's.
    ref.key = QStringLiteral("%1|%2|%3|%4%5@%6")
                  .arg(escaped_name(ref.name), content.isEmpty() ? QStringLiteral("unreadable") : content, adapter,
                       closer ? QStringLiteral("closer") : QStringLiteral("plain"),
                       labels.isEmpty() ? QString() : QLatin1Char('|') + labels, ENGINE_REV);
    return ref;
}

QString model_identity(const QString &path, bool closer)
{
    if (path.isEmpty())
        return no_model_key();
    // This runs the full inspection with no way to cancel it, so for a model not seen before it
    // can take as long as loading it.
    return resolve_model_ref(path, closer).key;
}

void use_model_results(ThumbCache &cache, const ModelRef &model)
{
    // A run without a usable model leaves the cache's current model as it was.
    if (!model.usable())
        return;
    try {
        cache.use_model(model.key);
    } catch (const CacheError &) {
        // the run goes on; only the note of the current model is lost
    }
}

}  // namespace bw
