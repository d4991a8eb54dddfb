/*
 * Turns a photo's decode failure or a clip's failure into a short text id, and turns such an id
 * back into wording for the user. One table serves both directions, so a failure without a row
 * gives an empty id and an unknown id gives an empty text.
 */
#include "core/unreadable_reason.h"

#include "core/i18n.h"

namespace bw {

namespace {

struct Reason {
    const char *id;
    DecodeFailure decode;
    ClipFailure clip;
    const char *text_key;  // for clips; photos are worded by decode_failure_text
};

// The ids are stored in caches: never rename one.
const Reason REASONS[] = {
    {"cannot_open", DecodeFailure::CannotOpen, ClipFailure::CannotOpen, nullptr},
    {"file_too_large", DecodeFailure::FileTooLarge, ClipFailure::None, nullptr},
    {"too_many_pixels", DecodeFailure::TooManyPixels, ClipFailure::None, nullptr},
    {"damaged", DecodeFailure::Damaged, ClipFailure::None, nullptr},
    {"not_an_image", DecodeFailure::NotAnImage, ClipFailure::None, nullptr},
    {"empty_file", DecodeFailure::None, ClipFailure::EmptyFile, "clip_empty_file"},
    {"not_a_video", DecodeFailure::None, ClipFailure::NotAVideo, "clip_not_video"},
    {"no_frames", DecodeFailure::None, ClipFailure::NoFrames, "clip_no_frames"},
    {"no_decoder", DecodeFailure::None, ClipFailure::NoDecoder, "clip_no_decoder"},
};

}  // namespace

QString unreadable_reason_id(DecodeFailure failure)
{
    for (const Reason &r : REASONS) {
        // None also fills the decode column of clip-only rows; without this test
        // DecodeFailure::None would match the first of them and return "empty_file".
        if (failure != DecodeFailure::None && r.decode == failure)
            return QString::fromLatin1(r.id);
    }
    return {};
}

QString unreadable_reason_id(ClipFailure failure)
{
    for (const Reason &r : REASONS) {
        if (failure != ClipFailure::None && r.clip == failure)
            return QString::fromLatin1(r.id);
    }
    return {};
}

QString unreadable_reason_text(const QString &id)
{
    for (const Reason &r : REASONS) {
        if (id != QLatin1String(r.id))
            continue;
        // The "cannot_open" row serves both kinds and has no key, so a clip that cannot be opened
        // gets the photo wording too.
        return r.text_key ? bw::tr(QString::fromLatin1(r.text_key)) : decode_failure_text(r.decode);
    }
    return {};
}

}  // namespace bw
