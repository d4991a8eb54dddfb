/*
 * Makes JPEG test photos in two steps: Qt encodes a plain picture that goes to disk, then Exiv2
 * reopens that file and adds the tags in place.
 */
#include "exif_jpeg.h"

#include "test_support.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

#include <exiv2/exiv2.hpp>

#include <string>

namespace bw::test {

QString write_exif_jpeg(const QString &path, const ExifTags &tags, QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPEG");
    write_file(path, bytes);
    if (tags.isEmpty())
        return path;
    auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
    image->readMetadata();
    Exiv2::ExifData &exif = image->exifData();
    for (const auto &t : tags) {
        const std::string key = t.first.toStdString();
        // Hex keys are parsed in base 16 and stored as ASCII text in the Photo group: "0x9011"
        // becomes tag 36881.
        if (key.rfind("0x", 0) == 0) {
            Exiv2::ExifKey k(uint16_t(std::stoi(key, nullptr, 16)), "Photo");
            Exiv2::Value::AutoPtr v = Exiv2::Value::create(Exiv2::asciiString);
            v->read(t.second.toStdString());
            exif.add(k, v.get());
        } else {
            exif[key] = t.second.toStdString();
        }
    }
    // Until this call the tags exist only in memory.
    image->writeMetadata();
    return path;
}

}  // namespace bw::test
