#pragma once

// Why a photo or clip is Unreadable. The cache keeps a stable id with the
// result, and every view turns it into words in the language of the moment,
// so switching the language later shows the reason in the new one.

#include "core/media/clip_decode.h"
#include "core/media/image_decode.h"

#include <QString>

namespace bw {

// A photo whose detection gave no answer: the model's output held scores or
// boxes that are no numbers or no probabilities.
inline const QString MODEL_FAULT_REASON = QStringLiteral("model_fault");

// A JPEG cut short or corrupt whose first rows were sorted (see
// DamagedJpeg::Partial): its category is what was found on them, never Empty.
inline const QString DAMAGED_PARTIAL_REASON = QStringLiteral("damaged_partial");

// Empty for DecodeFailure::None and ClipFailure::None.
QString unreadable_reason_id(DecodeFailure failure);
QString unreadable_reason_id(ClipFailure failure);
// The reason in the current language ("damaged file"); empty for an empty or unknown id.
QString unreadable_reason_text(const QString &id);

}  // namespace bw
