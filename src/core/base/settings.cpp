/*
 * Keeps user choices as one JSON object on disk, with no copy in memory: a read parses the file
 * afresh, and a write reads it, merges the changes and replaces the whole file. One mutex is held
 * across each read and each whole merge, so two threads writing different keys cannot lose each
 * other's change. It guards threads of this process only.
 */
#include "core/base/settings.h"

#include "core/base/constants.h"
#include "core/base/file_placement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>

namespace bw {

namespace {

QMutex &settings_mutex()
{
    static QMutex mutex;
    return mutex;
}

QByteArray compact(const QJsonValue &value)
{
    // QJsonDocument only wraps arrays and objects; wrap scalars in an array.
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // true becomes [true], and cutting the first and last byte leaves true; a string keeps its
    // quotes and escapes.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

// "language" first and one line, so a file holding only the language keeps the
// exact form earlier versions wrote.
QByteArray serialise(const QJsonObject &object)
{
    QByteArray out = "{";
    bool first = true;
    auto add = [&](const QString &key) {
        if (!first)
            out += ", ";
        first = false;
        out += compact(QJsonValue(key)) + ": " + compact(object.value(key));
    };
    if (object.contains(QStringLiteral("language")))
        add(QStringLiteral("language"));
    // QJsonObject iterates in key order, so equal objects give equal bytes: b, language and a come
    // out as {"language": "en", "a": 2, "b": 1}.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() != QLatin1String("language"))
            add(it.key());
    out += "}";
    return out;
}

// The caller must hold settings_mutex(). It is not recursive, so write_settings calls this;
// read_settings would deadlock there.
QJsonObject read_unlocked()
{
    const QString path = settings_path();
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || info.size() > SETTINGS_MAX_BYTES)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The file may grow after the size check; the one extra byte reveals that.
    QByteArray data = file.read(SETTINGS_MAX_BYTES + 1);
    if (data.size() > SETTINGS_MAX_BYTES)
        return {};
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    return doc.object();
}

}  // namespace

QString settings_path()
{
    return join_path(user_data_dir(), QStringLiteral("settings.json"));
}

QJsonObject read_settings()
{
    QMutexLocker lock(&settings_mutex());
    return read_unlocked();
}

// Parses the whole file per call; for several keys that must agree, take one read_settings()
// object.
QJsonValue setting(const QString &key)
{
    return read_settings().value(key);
}

bool write_settings(const QJsonObject &changes, QString *error)
{
    QMutexLocker lock(&settings_mutex());
    QJsonObject object = read_unlocked();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().isNull() || it.value().isUndefined())
            object.remove(it.key());
        else
            object.insert(it.key(), it.value());
    }
    if (!QDir().mkpath(user_data_dir())) {
        if (error)
            *error = QStringLiteral("Cannot create folder %1").arg(QDir::toNativeSeparators(user_data_dir()));
        return false;
    }
    try {
        write_file_atomic(settings_path(), serialise(object), true);
    } catch (const PlacementError &e) {
        if (error)
            *error = e.text();
        return false;
    }
    return true;
}

// Pass Null to remove a key: QJsonObject drops an Undefined value, leaving the stored one
// untouched.
bool write_setting(const QString &key, const QJsonValue &value)
{
    return write_settings(QJsonObject{{key, value}});
}

}  // namespace bw
