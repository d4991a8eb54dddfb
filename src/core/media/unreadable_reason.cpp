/*
 * Ties each stored id to a photo failure, a clip failure and a wording through one table. Two
 * lookups turn a decoder's failure into an id, and a third turns an id back into words. All three
 * scan the rows in order and take the first match.
 */
#include "core/media/unreadable_reason.h"

#include "core/base/i18n.h"

namespace bw {

namespace {

// None in a column means no failure of that kind leads to the row; rows with None in both, like
// "model_fault", are found by id alone.
struct Reason {
    const char *id;
    DecodeFailure decode;
    ClipFailure clip;
    // Run at each lookup, so the words are not fixed at start-up. A row with null here needs a
    // real decode value to take its words from.
    QString (*text)();  // for clips only; photos are worded by decode_failure_text
};

// The ids are stored in caches: never rename one.
const Reason REASONS[] = {
    {"cannot_open", DecodeFailure::CannotOpen, ClipFailure::CannotOpen, nullptr},
    {"file_too_large", DecodeFailure::FileTooLarge, ClipFailure::None, nullptr},
    {"too_many_pixels", DecodeFailure::TooManyPixels, ClipFailure::None, nullptr},
    {"damaged", DecodeFailure::Damaged, ClipFailure::None, nullptr},
    {"not_an_image", DecodeFailure::NotAnImage, ClipFailure::None, nullptr},
    {"too_many_scans", DecodeFailure::TooManyScans, ClipFailure::None, nullptr},
    {"too_much_memory", DecodeFailure::TooMuchMemory, ClipFailure::TooMuchMemory, nullptr},
    {"empty_file", DecodeFailure::None, ClipFailure::EmptyFile, [] { return bw::tr(QStringLiteral("clip_empty_file")); }},
    {"not_a_video", DecodeFailure::None, ClipFailure::NotAVideo, [] { return bw::tr(QStringLiteral("clip_not_video")); }},
    {"no_frames", DecodeFailure::None, ClipFailure::NoFrames, [] { return bw::tr(QStringLiteral("clip_no_frames")); }},
    {"no_decoder", DecodeFailure::None, ClipFailure::NoDecoder, [] { return bw::tr(QStringLiteral("clip_no_decoder")); }},
    {"frame_too_large", DecodeFailure::None, ClipFailure::TooManyPixels,
     [] { return bw::tr(QStringLiteral("clip_too_many_pixels"), CLIP_FRAME_LIMIT_WIDTH, CLIP_FRAME_LIMIT_HEIGHT); }},
    {"model_fault", DecodeFailure::None, ClipFailure::None, [] { return bw::tr(QStringLiteral("model_fault")); }},
    {"damaged_partial", DecodeFailure::None, ClipFailure::None, [] { return bw::tr(QStringLiteral("decode_partly_read")); }},
};

}  // namespace

QString unreadable_reason_id(DecodeFailure failure)
{
    for (const Reason &r : REASONS) {
        // Without the None test, None would match "empty_file", the first row with no photo
        // failure.
        if (failure != DecodeFailure::None && r.decode == failure)
            return QString::fromLatin1(r.id);
    }
    return {};
}

QString unreadable_reason_id(ClipFailure failure)
{
    for (const Reason &r : REASONS) {
        // Here None would otherwise match "file_too_large".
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
        // A clip's TooMuchMemory shares its row with the photo failure and has no text of its own,
        // so it gets the photo wording.
        return r.text ? r.text() : decode_failure_text(r.decode);
    }
    return {};
}

}  // namespace bw
