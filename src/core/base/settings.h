#pragma once

// settings.json in the per-user data folder: the language and the choices a
// user expects to find again (folders, thresholds, window, model, export
// details). Every key is optional; an old file with only "language" still works.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace bw {

// Largest settings.json that is read; anything bigger (or not a regular file,
// such as a FIFO that would block start-up) is ignored.
inline constexpr qint64 SETTINGS_MAX_BYTES = 64 * 1024;

QString settings_path();

// The whole object; empty for a missing, oversized, non-regular or malformed
// file. Never blocks, never throws. Any thread.
QJsonObject read_settings();

// One key of read_settings(); Undefined when absent.
QJsonValue setting(const QString &key);

// Merges `changes` into the stored object (a Null value removes its key) and
// writes the file whole or not at all. Returns false, with the reason in
// `error`, when it could not be written; the file before stays as it was and
// the user only loses the remembered choice. Any thread (serialised).
bool write_settings(const QJsonObject &changes, QString *error = nullptr);
bool write_setting(const QString &key, const QJsonValue &value);

}  // namespace bw
