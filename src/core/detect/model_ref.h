#pragma once

// A detector model as one run uses it, resolved once: the file, what it is,
// and the identity its results are cached under. Passed by value; nothing
// parses an identity back except for results of which only it was stored.

#include "core/detect/model_catalog.h"

#include <QHash>
#include <QString>

#include <functional>

namespace bw {

struct ModelRef {
    QString path;         // empty: no model was found
    QString name;         // the file name, as users and exports see it
    QString key;          // the identity its results are cached under
    bool closer = false;  // the closer look
    ModelInfo info;       // family, input size, classes and floors, or why it cannot be used

    bool found() const { return !path.isEmpty(); }
    bool usable() const { return found() && info.usable(); }
    // Per-label floors of classify() for this model's detections.
    QHash<QString, double> floors() const;
};

// The model a name or path means (empty: default_model()), inspected (a
// cancel ends that) and with its identity: the file name, the content
// (model_content_id), the family adapter's revision, the look, the labels
// file's content and ENGINE_REV. Never throws.
ModelRef resolve_model_ref(const QString &name, bool closer, const std::function<bool()> &cancelled = {});

// The identity of the results a run without a model would have.
QString no_model_key();

// The model's name kept in an identity, for results of which only the
// identity is stored; empty for none.
QString model_name_of(const QString &key);

}  // namespace bw
