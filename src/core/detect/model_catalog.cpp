#include "core/detect/model_catalog.h"

#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/detect/detector.h"
#include "core/base/settings.h"
#include "core/store/thumbcache.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace bw {

namespace {

const QString KEY_MODEL = QStringLiteral("model");

}  // namespace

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

// What was learnt about each model file, by path, size, time and labels file.
QMutex g_known_mutex;
QHash<QString, ModelInfo> g_known;

ModelInfo file_facts(const QString &path, QString *key)
{
    const QFileInfo fi(path);
    ModelInfo info;
    info.path = path;
    info.file_name = fi.fileName();
    info.size = fi.size();
    info.mtime_ms = fi.lastModified().toMSecsSinceEpoch();
    const QFileInfo side(sidecar_path(path));
    *key = QStringLiteral("%1|%2|%3|%4|%5")
               .arg(fi.absoluteFilePath())
               .arg(info.size)
               .arg(info.mtime_ms)
               .arg(side.exists() ? side.size() : -1)
               .arg(side.exists() ? side.lastModified().toMSecsSinceEpoch() : 0);
    return info;
}

}  // namespace

std::optional<ModelInfo> known_model(const QString &path)
{
    QString key;
    file_facts(path, &key);
    QMutexLocker lock(&g_known_mutex);
    const auto it = g_known.constFind(key);
    if (it == g_known.constEnd())
        return std::nullopt;
    return *it;
}

ModelInfo inspect_model(const QString &path)
{
    QString key;
    ModelInfo info = file_facts(path, &key);
    {
        QMutexLocker lock(&g_known_mutex);
        const auto it = g_known.constFind(key);
        if (it != g_known.constEnd())
            return *it;
    }
    const QFileInfo fi(path);
    if (!fi.isFile()) {
        info.error = path;
        return info;
    }
    try {
        const Detector det(DetectorOptions{path, false, 1});
        info.family = det.family();
        info.input_size = det.input_size();
        info.mapping = det.mapping();
    } catch (const Error &e) {
        info.error = e.text();
    } catch (const std::exception &e) {
        info.error = QString::fromUtf8(e.what());
    }
    QMutexLocker lock(&g_known_mutex);
    g_known.insert(key, info);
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
    const int i = default_model_index(paths, [](const QString &path) { return inspect_model(path).usable(); });
    if (i < 0)
        return available_model();  // none usable: the sort says why
    return paths[i];
}

void remember_model(const QString &path)
{
    if (!path.isEmpty())
        write_setting(KEY_MODEL, QFileInfo(path).fileName());
}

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

QString model_identity(const QString &path, bool closer)
{
    if (path.isEmpty())
        return QStringLiteral("none@") + ENGINE_REV;
    const ModelInfo info = inspect_model(path);
    const QString adapter = info.usable()
                                ? QStringLiteral("%1-r%2").arg(family_name(info.family)).arg(family_revision(info.family))
                                : QStringLiteral("unusable");
    // The labels file changes the mapping and floors, so it counts as well.
    const QFileInfo side(sidecar_path(path));
    const QString labels = side.exists() ? QStringLiteral("|labels %1 %2").arg(side.size()).arg(
                                               side.lastModified().toMSecsSinceEpoch())
                                         : QString();
    return QStringLiteral("%1|%2|%3|%4|%5%6@%7")
        .arg(info.file_name)
        .arg(info.size)
        .arg(info.mtime_ms)
        .arg(adapter, closer ? QStringLiteral("closer") : QStringLiteral("plain"), labels, ENGINE_REV);
}

QString use_model_results(ThumbCache &cache, const QString &path, bool closer)
{
    const QString id = model_identity(path, closer);
    if (path.isEmpty() || !inspect_model(path).usable())
        return id;
    try {
        cache.use_model(id);
    } catch (const CacheError &) {
        // the run goes on; only the note of the current model is lost
    }
    return id;
}

}  // namespace bw
