#include "core/media/metadata.h"

#include "core/media/clip_decode.h"
#include "core/store/thumbcache.h"
#include "platform/platform.h"

#include <QFile>
#include <QImageReader>
#include <QRegularExpression>
#include <QTimeZone>

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace bw {

namespace {

// Exiv2 is handed this much of a photo's head, never the file: its work
// stays bounded by it. A JPEG's metadata comes before its image data.
constexpr qint64 METADATA_READ_BYTES = 4LL * 1024 * 1024;

// What a file holds, by its first bytes.
enum class Content { Other, Jpeg, Png, Tiff, Video };

Content content_of(const QByteArray &head)
{
    auto at = [&head](qsizetype offset, const char *magic, qsizetype n) {
        return head.size() >= offset + n && std::memcmp(head.constData() + offset, magic, size_t(n)) == 0;
    };
    auto byte = [&head](qsizetype i) { return i < head.size() ? quint8(head[i]) : -1; };
    if (at(0, "\xFF\xD8\xFF", 3))
        return Content::Jpeg;
    if (at(0, "\x89PNG\r\n\x1A\n", 8))
        return Content::Png;
    if (at(0, "II*\0", 4) || at(0, "MM\0*", 4))
        return Content::Tiff;
    if (at(0, "RIFF", 4) && (at(8, "AVI ", 4) || at(8, "AVIX", 4)))
        return Content::Video;
    // ISO media (MP4, MOV, 3GP) by its first box; HEIF and AVIF images share
    // the form but are no clips.
    if (at(4, "ftyp", 4)) {
        for (const char *brand : {"heic", "heix", "heim", "heis", "mif1", "msf1", "avif", "avis"}) {
            if (at(8, brand, 4))
                return Content::Other;
        }
        return Content::Video;
    }
    for (const char *box : {"moov", "mdat", "free", "skip", "wide", "pnot"}) {
        if (at(4, box, 4))
            return Content::Video;
    }
    if (at(0, "\x1A\x45\xDF\xA3", 4)                     // Matroska, WebM
        || at(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8)  // ASF, WMV
        || at(0, "FLV\x01", 4) || at(0, "\0\0\x01\xBA", 4))  // MPEG program stream
        return Content::Video;
    // MPEG transport streams (AVCHD's .mts with 4 more bytes a packet).
    if ((byte(0) == 0x47 && byte(188) == 0x47 && byte(376) == 0x47) ||
        (byte(4) == 0x47 && byte(196) == 0x47 && byte(388) == 0x47))
        return Content::Video;
    return Content::Other;
}

void init_exiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The XMP toolkit's set-up is not thread-safe; done once before any worker reads.
        Exiv2::XmpParser::initialize();
        // Damaged blocks are expected on cards; they must not fill stderr.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

// "YYYY:MM:DD HH:MM:SS" as cameras write it; blank or zeroed fields give nothing.
QDateTime parse_exif_time(const std::string &text, const std::string &subsec)
{
    const QString t = QString::fromStdString(text).trimmed();
    QDateTime dt = QDateTime::fromString(t.left(19), QStringLiteral("yyyy:MM:dd HH:mm:ss"));
    if (!dt.isValid())
        return QDateTime();
    int ms = 0;
    const QString sub = QString::fromStdString(subsec).trimmed();
    if (!sub.isEmpty()) {
        bool ok = false;
        const int digits = sub.left(3).toInt(&ok);
        if (ok)
            ms = digits * int(std::pow(10, 3 - std::min<qsizetype>(3, sub.size())));
    }
    return QDateTime(dt.date(), dt.time().addMSecs(ms), Qt::UTC);
}

// "+02:00" / "-05:30" (EXIF OffsetTime*).
std::optional<int> parse_offset(const std::string &text)
{
    const QString t = QString::fromStdString(text).trimmed();
    if (t.size() != 6 || (t[0] != QLatin1Char('+') && t[0] != QLatin1Char('-')) || t[3] != QLatin1Char(':'))
        return std::nullopt;
    bool ok_h = false, ok_m = false;
    const int h = t.mid(1, 2).toInt(&ok_h);
    const int m = t.mid(4, 2).toInt(&ok_m);
    if (!ok_h || !ok_m || h > 14 || m > 59)
        return std::nullopt;
    const int s = (h * 3600 + m * 60);
    return t[0] == QLatin1Char('-') ? -s : s;
}

std::string text_of(const Exiv2::ExifData &exif, const char *key)
{
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() == 0)
        return std::string();
    return it->toString();
}

// Tags newer than the library's table are looked up by number.
std::string text_of(const Exiv2::ExifData &exif, uint16_t tag, const char *group)
{
    const auto it = exif.findKey(Exiv2::ExifKey(tag, group));
    if (it == exif.end() || it->count() == 0)
        return std::string();
    return it->toString();
}

std::optional<double> gps_degrees(const Exiv2::ExifData &exif, const char *key, const char *ref_key,
                                  char negative_ref)
{
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() < 3)
        return std::nullopt;
    double deg = 0.0;
    double scale = 1.0;
    for (int i = 0; i < 3; ++i) {
        const Exiv2::Rational r = it->toRational(i);
        if (r.second == 0)
            return std::nullopt;
        deg += double(r.first) / double(r.second) / scale;
        scale *= 60.0;
    }
    const std::string ref = text_of(exif, ref_key);
    if (!ref.empty() && (ref[0] == negative_ref || ref[0] == negative_ref + ('a' - 'A')))
        deg = -deg;
    if (!std::isfinite(deg))
        return std::nullopt;
    return deg;
}

QString clean(const std::string &s)
{
    // Cameras pad these fixed-size fields with spaces or NULs.
    QString t = QString::fromStdString(s);
    t.replace(QChar(0), QLatin1Char(' '));
    return t.simplified();
}

// Only for JPEG, PNG and TIFF content: whatever else Exiv2 recognises would
// reach parsers (its video ones among them) that nothing here needs.
void read_exif(const QByteArray &head, PhotoMetadata &md, int *orientation)
{
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(head.constData()), long(head.size()));
    if (!image.get())
        return;
    image->readMetadata();
    md.width = image->pixelWidth();
    md.height = image->pixelHeight();
    const Exiv2::ExifData &exif = image->exifData();
    if (exif.empty())
        return;

    const std::string original = text_of(exif, "Exif.Photo.DateTimeOriginal");
    const std::string create = text_of(exif, "Exif.Photo.DateTimeDigitized");
    QDateTime when = parse_exif_time(original, text_of(exif, "Exif.Photo.SubSecTimeOriginal"));
    if (when.isValid()) {
        md.time_source = TIME_ORIGINAL;
        md.utc_offset = parse_offset(text_of(exif, 0x9011, "Photo"));
    } else {
        when = parse_exif_time(create, text_of(exif, "Exif.Photo.SubSecTimeDigitized"));
        if (when.isValid()) {
            md.time_source = TIME_CREATE;
            md.utc_offset = parse_offset(text_of(exif, 0x9012, "Photo"));
        }
    }
    md.taken = when;
    md.make = clean(text_of(exif, "Exif.Image.Make"));
    md.model = clean(text_of(exif, "Exif.Image.Model"));

    // Through text: the integer accessors differ between Exiv2 0.27 and 0.28.
    const std::string orient = text_of(exif, "Exif.Image.Orientation");
    if (!orient.empty())
        *orientation = std::atoi(orient.c_str());
    if (md.width <= 0 || md.height <= 0) {
        md.width = std::atoi(text_of(exif, "Exif.Photo.PixelXDimension").c_str());
        md.height = std::atoi(text_of(exif, "Exif.Photo.PixelYDimension").c_str());
    }

    const auto lat = gps_degrees(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'S');
    const auto lon = gps_degrees(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'W');
    if (lat && lon && std::fabs(*lat) <= 90.0 && std::fabs(*lon) <= 180.0 && !(*lat == 0.0 && *lon == 0.0)) {
        md.latitude = lat;
        md.longitude = lon;
    }
}

// A container's time tag: ISO 8601 ("2024-05-01T06:30:12.000000Z", QuickTime's
// "2024-05-01T06:30:12+0200", AVI's "2024-05-01 06:30:12") or Exif's form.
// The offset is known only where the text states one.
QDateTime parse_clip_time(const QString &text, std::optional<int> *offset)
{
    static const QRegularExpression iso(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?\s*(Z|[+-]\d{2}:?\d{2})?$)"));
    const QRegularExpressionMatch m = iso.match(text);
    if (!m.hasMatch())
        return parse_exif_time(text.toStdString(), std::string());
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                     m.captured(7).isEmpty() ? 0 : (m.captured(7) + QStringLiteral("00")).left(3).toInt());
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    const QString zone = m.captured(8);
    if (zone == QLatin1String("Z")) {
        *offset = 0;
    } else if (!zone.isEmpty()) {
        QString hhmm = zone;
        hhmm.remove(QLatin1Char(':'));
        const int h = hhmm.mid(1, 2).toInt();
        const int min = hhmm.mid(3, 2).toInt();
        if (h <= 14 && min <= 59)
            *offset = (zone[0] == QLatin1Char('-') ? -1 : 1) * (h * 3600 + min * 60);
    }
    return QDateTime(date, time, Qt::UTC);
}

// A clip's metadata from its container's headers, through the clip module:
// never through Exiv2, whose video parsers walk a whole container.
void read_clip_metadata(const QString &path, PhotoMetadata &md)
{
    const ClipTags tags = read_clip_tags(path);
    if (tags.ok) {
        std::optional<int> offset;
        const QDateTime when = parse_clip_time(tags.time, &offset);
        // A camera whose clock was never set writes the epoch.
        if (when.isValid() && when.date().year() > 1970) {
            md.taken = when;
            md.utc_offset = offset;
            md.time_source = tags.time_key == QLatin1String("DateTimeOriginal") ? TIME_ORIGINAL : TIME_CREATE;
        }
        md.make = clean(tags.make.toStdString());
        md.model = clean(tags.model.toStdString());
        md.width = tags.size.width;
        md.height = tags.size.height;
    }
    if (md.width <= 0 || md.height <= 0) {
        // Some containers (MPEG-TS) state no size before a frame is decoded.
        ClipOptions first;
        first.times = {0.0};
        first.max_side = 64;
        const DecodedClip clip = decode_clip(path, first);
        md.width = clip.full.width;
        md.height = clip.full.height;
    }
}

}  // namespace

QString PhotoMetadata::camera() const
{
    if (make.isEmpty())
        return model;
    if (model.startsWith(make, Qt::CaseInsensitive))
        return model;
    return model.isEmpty() ? make : make + QLatin1Char(' ') + model;
}

QString PhotoMetadata::time_text() const
{
    return clock_text() + offset_text();
}

QString PhotoMetadata::clock_text() const
{
    return taken.isValid() ? taken.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) : QString();
}

QString PhotoMetadata::offset_text() const
{
    if (!taken.isValid() || !utc_offset)
        return QString();
    const int a = std::abs(*utc_offset);
    return QStringLiteral("%1%2:%3")
        .arg(*utc_offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(a / 3600, 2, 10, QLatin1Char('0'))
        .arg(a % 3600 / 60, 2, 10, QLatin1Char('0'));
}

bool PhotoMetadata::operator==(const PhotoMetadata &o) const
{
    return taken == o.taken && utc_offset == o.utc_offset && time_source == o.time_source && make == o.make &&
           model == o.model && width == o.width && height == o.height && latitude == o.latitude &&
           longitude == o.longitude;
}

namespace {

// Without a capture time in the file, its modification time stands in.
PhotoMetadata with_file_time(const QString &path, PhotoMetadata md)
{
    if (!md.taken.isValid()) {
        const platform::PathInfo fi(path);
        const QDateTime modified = QDateTime::fromMSecsSinceEpoch(fi.mtime_ms());
        if (fi.exists()) {
            md.taken = QDateTime(modified.date(), modified.time(), Qt::UTC);
            md.utc_offset = modified.offsetFromUtc();
            md.time_source = TIME_FILE;
        }
    }
    return md;
}

}  // namespace

PhotoMetadata read_metadata(const QString &path)
{
    init_exiv2();
    PhotoMetadata md;
    QByteArray head;
    {
        // Read, not mapped: a file that shrinks meanwhile (a card pulled out)
        // must end as missing metadata, not as a bus error. Read here, since
        // Exiv2's own file opening takes narrow names on Windows.
        QFile f;
        if (platform::open_file(f, path, QIODevice::ReadOnly))
            head = f.read(METADATA_READ_BYTES);
    }
    // By content: a clip renamed .jpg is still a clip.
    const Content content = content_of(head);
    if (content == Content::Video || (content == Content::Other && is_clip(path))) {
        read_clip_metadata(path, md);
        return with_file_time(path, md);
    }
    int orientation = 1;
    if (content != Content::Other) {
        try {
            read_exif(head, md, &orientation);
        } catch (const std::exception &) {
            // A damaged block gives no metadata at all rather than half of it.
            md = PhotoMetadata();
            orientation = 1;
        }
    }
    if (orientation >= 5 && orientation <= 8)
        std::swap(md.width, md.height);
    if (md.width <= 0 || md.height <= 0) {
        QFile f;
        // An unopened device would send Qt's reader to the file's name, which
        // it does not have.
        if (!platform::open_file(f, path, QIODevice::ReadOnly))
            return with_file_time(path, md);
        QImageReader reader(&f);
        reader.setAutoTransform(true);
        QSize s = reader.size();
        if (s.isValid() && reader.transformation().testFlag(QImageIOHandler::TransformationRotate90))
            s.transpose();
        md.width = s.isValid() ? s.width() : 0;
        md.height = s.isValid() ? s.height() : 0;
    }
    return with_file_time(path, md);
}

PhotoMetadata cached_metadata(ThumbCache *cache, const QString &path, qint64 size, double mtime)
{
    if (cache) {
        try {
            if (std::optional<PhotoMetadata> hit = cache->metadata().get(PhotoKey{path, size, mtime}))
                return *hit;
        } catch (const std::exception &) {
        }
    }
    const PhotoMetadata md = read_metadata(path);
    if (cache) {
        try {
            cache->metadata().put(PhotoKey{path, size, mtime}, md);
        } catch (const std::exception &) {
            // Read again next time; nothing else is lost.
        }
    }
    return md;
}

}  // namespace bw
