#include "core/media/decode_memory.h"
#include "core/base/fault_points.h"
#include "core/media/image_decode.h"
#include "core/base/i18n.h"
#include "jpeg_fixtures.h"
#include "test_support.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <thread>
#include <vector>

using namespace bw;

Q_DECLARE_METATYPE(bw::DecodeFailure)

namespace {

QByteArray encode(const QImage &image, const char *format, int quality = 90)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality))
        qFatal("cannot encode %s", format);
    return bytes;
}

// Noise compresses badly, so the scan data is most of the file.
QImage noise(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(7);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = rng.generate() | 0xff000000u;
    }
    return img;
}

// Red, green, blue and white quarters: any turn or mirror moves them.
QImage quarters(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    p.fillRect(0, 0, w / 2, h / 2, Qt::red);
    p.fillRect(w / 2, 0, w - w / 2, h / 2, Qt::green);
    p.fillRect(0, h / 2, w / 2, h - h / 2, Qt::blue);
    p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, Qt::white);
    return img;
}

int find_marker(const QByteArray &jpeg, uchar marker)
{
    for (int i = 2; i + 1 < jpeg.size(); ++i) {
        if (uchar(jpeg[i]) == 0xFF && uchar(jpeg[i + 1]) == marker)
            return i;
    }
    qFatal("marker %x missing", marker);
    return -1;
}

// A minimal EXIF block holding only the orientation, placed right after SOI.
QByteArray with_orientation(const QByteArray &jpeg, int orientation)
{
    QByteArray tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 18);
    tiff += char(0);
    tiff += char(orientation);
    tiff += QByteArray(6, '\0');  // padding of the value, next IFD 0
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray app1("\xFF\xE1", 2);
    const int len = int(payload.size()) + 2;
    app1 += char(len >> 8);
    app1 += char(len & 0xff);
    return jpeg.left(2) + app1 + payload + jpeg.mid(2);
}

// The header of a small JPEG claiming w x h, cut where the pixel data begins.
QByteArray header_only_jpeg(int w, int h)
{
    QByteArray jpeg = encode(quarters(16, 16), "JPEG");
    const int sof = find_marker(jpeg, 0xC0);
    jpeg[sof + 5] = char(h >> 8);
    jpeg[sof + 6] = char(h & 0xff);
    jpeg[sof + 7] = char(w >> 8);
    jpeg[sof + 8] = char(w & 0xff);
    const int sos = find_marker(jpeg, 0xDA);
    const int len = (uchar(jpeg[sos + 2]) << 8) | uchar(jpeg[sos + 3]);
    return jpeg.left(sos + 2 + len);
}

quint32 crc32(const QByteArray &data)
{
    quint32 c = 0xffffffffu;
    for (const char ch : data) {
        c ^= uchar(ch);
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A valid small PNG whose header (with a correct checksum) claims w x h.
QByteArray png_claiming(int w, int h)
{
    QByteArray png = encode(quarters(8, 8), "PNG");
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = char((v >> (24 - 8 * i)) & 0xff);
    };
    put32(16, quint32(w));
    put32(20, quint32(h));
    put32(29, crc32(png.mid(12, 17)));
    return png;
}

QRgb pixel_at(const cv::Mat &bgr, double fx, double fy)
{
    const cv::Vec3b v = bgr.at<cv::Vec3b>(int(fy * bgr.rows), int(fx * bgr.cols));
    return qRgb(v[2], v[1], v[0]);
}

// The fault hook's orders: at `g_cut_point`, cut the file at g_cut_path to
// g_cut_size bytes, as a card pulled out or a sync tool rewriting it would.
QString g_cut_path;
const char *g_cut_point = nullptr;
qint64 g_cut_size = 0;

void cut_hook(const char *point)
{
    if (g_cut_point && std::strcmp(point, g_cut_point) == 0)
        QFile::resize(g_cut_path, g_cut_size);
}

bool near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) < 40 && std::abs(qGreen(a) - qGreen(b)) < 40 &&
           std::abs(qBlue(a) - qBlue(b)) < 40;
}

}  // namespace

class TestImageDecode : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_tmp;

    QString write(const QString &name, const QByteArray &bytes)
    {
        return test::write_file(m_tmp.filePath(name), bytes);
    }

private slots:
    // Hostile and broken files end as a reason, quickly and without the
    // memory their headers ask for.
    void refuses_within_limits_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<DecodeFailure>("failure");
        QTest::addColumn<QSize>("claimed");  // the full size reported, when the header was read

        const QByteArray solid = encode(noise(256, 192), "JPEG");
        QTest::newRow("jpeg header claiming 30000 x 30000")
            << header_only_jpeg(30000, 30000) << DecodeFailure::TooManyPixels << QSize(30000, 30000);
        QTest::newRow("png header claiming 20000 x 20000")
            << png_claiming(20000, 20000) << DecodeFailure::TooManyPixels << QSize(20000, 20000);
        QTest::newRow("jpeg cut at 40 %") << solid.left(solid.size() * 4 / 10) << DecodeFailure::Damaged
                                          << QSize(256, 192);
        QTest::newRow("jpeg cut after its header") << header_only_jpeg(256, 192) << DecodeFailure::Damaged
                                                   << QSize(256, 192);
        const int mid = solid.size() / 2;
        QTest::newRow("jpeg with an end marker inside its data")
            << solid.left(mid) + QByteArray("\xFF\xD9", 2) + solid.mid(mid) << DecodeFailure::Damaged
            << QSize(256, 192);
        QTest::newRow("empty file") << QByteArray() << DecodeFailure::NotAnImage << QSize();
        QTest::newRow("text") << QByteArray("not a photo at all\n") << DecodeFailure::NotAnImage << QSize();
        QTest::newRow("jpeg start, then nothing") << QByteArray("\xFF\xD8\xFF", 3) << DecodeFailure::Damaged
                                                  << QSize();
    }
    void refuses_within_limits()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(DecodeFailure, failure);
        QFETCH(QSize, claimed);
        const QString path = write(QStringLiteral("bad.jpg"), bytes);
        for (const int side : {0, 416}) {
            QElapsedTimer clock;
            clock.start();
            const DecodedImage d = decode_photo(path, side);
            QVERIFY2(clock.elapsed() < 2000, "a refused file must cost little");
            QVERIFY(d.image.empty());
            QCOMPARE(d.failure, failure);
            if (claimed.isValid())
                QCOMPARE(QSize(d.full.width, d.full.height), claimed);
        }
        QVERIFY(!decode_image(path));
    }

    // Sorting keeps a JPEG cut short when most of its rows came before the
    // cut: those rows are the photo's own pixels. A file of several scans, or
    // one with less than half its rows, is Damaged as before.
    void partial_jpeg_keeps_the_rows_read_data()
    {
        QTest::addColumn<QByteArray>("whole");
        QTest::addColumn<int>("percent");  // of the file's bytes kept
        QTest::addColumn<bool>("kept");
        const QByteArray baseline = encode(noise(256, 192), "JPEG");
        QTest::newRow("cut at 85 %") << baseline << 85 << true;
        QTest::newRow("cut at 60 %") << baseline << 60 << true;
        QTest::newRow("cut at 40 %") << baseline << 40 << false;
        QTest::newRow("progressive, cut at 85 %") << test::libjpeg_encode(256, 192, 1) << 85 << false;
    }
    void partial_jpeg_keeps_the_rows_read()
    {
        QFETCH(QByteArray, whole);
        QFETCH(int, percent);
        QFETCH(bool, kept);
        const QString full_path = write(QStringLiteral("whole.jpg"), whole);
        const QString path = write(QStringLiteral("cut.jpg"), whole.left(whole.size() * percent / 100));
        QCOMPARE(decode_photo(path, 0, DamagedJpeg::Refuse).failure, DecodeFailure::Damaged);
        const DecodedImage d = decode_photo(path, 0, DamagedJpeg::Partial);
        QCOMPARE(d.failure, kept ? DecodeFailure::None : DecodeFailure::Damaged);
        QCOMPARE(d.image.empty(), !kept);
        if (!kept)
            return;
        QVERIFY(d.damaged);
        // Rows come out in bands of 16: the share is that of the data, give or take a band.
        QVERIFY2(d.read_share >= MIN_PARTIAL_SHARE && std::abs(d.read_share - percent / 100.0) < 0.15,
                 qPrintable(QString::number(d.read_share)));
        const cv::Mat intact = decode_photo(full_path, 0).image;
        const int good = int(d.read_share * d.image.rows);
        QVERIFY(good > 0);
        QCOMPARE(cv::norm(d.image.rowRange(0, good), intact.rowRange(0, good), cv::NORM_INF), 0.0);
        // Reduced as for the detector, the share stays.
        const DecodedImage small = decode_photo(path, 64, DamagedJpeg::Partial);
        QCOMPARE(small.failure, DecodeFailure::None);
        QVERIFY(std::abs(small.read_share - d.read_share) < 0.15);
    }

    // A progressive JPEG may hold thousands of valid scans, each costing a
    // pass over the whole image; past the limit the photo is refused.
    void progressive_scans_are_limited_data()
    {
        QTest::addColumn<int>("scans");
        QTest::addColumn<DecodeFailure>("failure");
        QTest::newRow("simple progression") << 1 << DecodeFailure::None;
        QTest::newRow("250 scans") << 250 << DecodeFailure::None;
        QTest::newRow("379 scans") << 379 << DecodeFailure::TooManyScans;
    }
    void progressive_scans_are_limited()
    {
        QFETCH(int, scans);
        QFETCH(DecodeFailure, failure);
        const QString path = write(QStringLiteral("scans.jpg"), test::libjpeg_encode(96, 64, scans));
        for (const int side : {0, 32}) {
            const DecodedImage d = decode_photo(path, side);
            QCOMPARE(d.failure, failure);
            QCOMPARE(d.image.empty(), failure != DecodeFailure::None);
        }
        if (failure != DecodeFailure::None)
            QCOMPARE(decode_for_screen(path, 64).error, bw::tr(QStringLiteral("decode_too_many_scans"), MAX_JPEG_SCANS));
    }

    // A file that shrinks while it is decoded is a damaged photo, never a bus
    // error: the decoder reads the file, it does not map it.
    void file_cut_while_decoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("point");
        QTest::addColumn<DecodeFailure>("failure");
        const QByteArray jpeg = encode(noise(900, 700), "JPEG");
        QTest::newRow("jpeg, cut after opening") << jpeg << QByteArray("photo-opened") << DecodeFailure::Damaged;
        QTest::newRow("jpeg, cut between rows") << jpeg << QByteArray("jpeg-rows") << DecodeFailure::Damaged;
        QTest::newRow("progressive, cut after opening")
            << test::libjpeg_encode(900, 700, 1) << QByteArray("photo-opened") << DecodeFailure::Damaged;
        QTest::newRow("png, cut after opening") << encode(noise(400, 300), "PNG") << QByteArray("photo-opened")
                                                << DecodeFailure::NotAnImage;
    }
    void file_cut_while_decoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, point);
        QFETCH(DecodeFailure, failure);
        // Beyond what the decoder reads at once, so that a cut between rows bites.
        QVERIFY(point != "jpeg-rows" || bytes.size() > 300 * 1024);
        for (const int side : {0, 128}) {
            g_cut_path = write(QStringLiteral("shrinking.jpg"), bytes);
            g_cut_point = point.constData();
            g_cut_size = bytes.size() / 3;
            set_fault_hook(cut_hook);
            const DecodedImage d = decode_photo(g_cut_path, side);
            set_fault_hook(nullptr);
            g_cut_point = nullptr;
            QCOMPARE(QFileInfo(g_cut_path).size(), bytes.size() / 3);
            QCOMPARE(d.failure, failure);
            QVERIFY(d.image.empty());
        }
    }

    // Decodes in all threads together hold no more than the budget; a photo
    // that alone needs more is refused before any pixel.
    void decodes_share_one_memory_budget()
    {
        const qint64 budget = 40LL << 20;
        set_decode_memory_budget(budget);
        // Progressive: the whole image's coefficients are held, about 16 MB each.
        const QString big = write(QStringLiteral("progressive.jpg"), test::libjpeg_encode(1600, 1600, 1));
        std::vector<DecodeFailure> failures(6, DecodeFailure::NotAnImage);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < failures.size(); ++i)
            threads.emplace_back([&, i] { failures[i] = decode_photo(big, 200).failure; });
        for (std::thread &t : threads)
            t.join();
        for (const DecodeFailure f : failures)
            QCOMPARE(f, DecodeFailure::None);
        const qint64 peak = decode_memory_peak();
        QVERIFY2(peak <= budget && peak > budget / 4, qPrintable(QString::number(peak)));
        QCOMPARE(decode_memory_in_use(), 0);

        const QString alone = write(QStringLiteral("444.jpg"), test::libjpeg_encode(2400, 2400, 1, false));
        QCOMPARE(decode_photo(alone, 200).failure, DecodeFailure::TooMuchMemory);
        QCOMPARE(decode_for_screen(alone, 200).error, bw::tr(QStringLiteral("decode_too_much_memory"), 40));
        set_decode_memory_budget(DECODE_MEMORY_BUDGET);
        QCOMPARE(decode_photo(alone, 200).failure, DecodeFailure::None);
    }

    // A cancel stops a long decode, even while it waits for memory.
    void cancel_stops_a_decode()
    {
        const QString path = write(QStringLiteral("cancel.jpg"), test::libjpeg_encode(400, 300, 1));
        const std::function<bool()> stop = [] { return true; };
        QCOMPARE(decode_photo(path, 0, DamagedJpeg::Refuse, stop).failure, DecodeFailure::Cancelled);
        QCOMPARE(decode_photo(path, 0).failure, DecodeFailure::None);
    }

    // A sparse file is never read: the size alone refuses it.
    void refuses_oversized_file()
    {
        const QString path = write(QStringLiteral("huge.jpg"), encode(quarters(64, 64), "JPEG"));
        QFile f(path);
        QVERIFY(f.resize(MAX_PHOTO_FILE_BYTES + 1));
        QCOMPARE(decode_photo(path, 416).failure, DecodeFailure::FileTooLarge);
        QCOMPARE(decode_photo(m_tmp.filePath(QStringLiteral("missing.jpg")), 416).failure, DecodeFailure::CannotOpen);
        QCOMPARE(decode_photo(m_tmp.path(), 416).failure, DecodeFailure::CannotOpen);
    }

    // Qt's reader with auto-transform is what the window shows; the reduced
    // decode must show the same frame, in B,G,R, at the reduced size.
    void reduced_decode_is_the_upright_photo_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QSize>("stored");
        QTest::addColumn<int>("max_side");
        QTest::addColumn<QSize>("want");  // size of the decoded image
        for (int o = 1; o <= 8; ++o) {
            const QSize upright = o >= 5 ? QSize(500, 1000) : QSize(1000, 500);
            QTest::addRow("jpeg, orientation %d, 1/2 in the DCT then area", o)
                << "JPEG" << o << QSize(1000, 500) << 300 << (o >= 5 ? QSize(150, 300) : QSize(300, 150));
            QTest::addRow("jpeg, orientation %d, full size", o) << "JPEG" << o << QSize(1000, 500) << 0 << upright;
        }
        QTest::newRow("jpeg 1/8 in the DCT") << "JPEG" << 1 << QSize(4000, 3000) << 416 << QSize(416, 312);
        QTest::newRow("jpeg smaller than the side is not enlarged") << "JPEG" << 1 << QSize(200, 100) << 416
                                                                     << QSize(200, 100);
        QTest::newRow("png reduced") << "PNG" << 1 << QSize(900, 600) << 416 << QSize(416, 277);
        QTest::newRow("bmp full size") << "BMP" << 1 << QSize(90, 60) << 0 << QSize(90, 60);
    }
    void reduced_decode_is_the_upright_photo()
    {
        QFETCH(QString, format);
        QFETCH(int, orientation);
        QFETCH(QSize, stored);
        QFETCH(int, max_side);
        QFETCH(QSize, want);
        QByteArray bytes = encode(quarters(stored.width(), stored.height()), qPrintable(format), 95);
        if (orientation != 1)
            bytes = with_orientation(bytes, orientation);
        const QString path = write(QStringLiteral("q.") + format.toLower(), bytes);

        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QImage shown = reader.read().convertToFormat(QImage::Format_RGB32);
        QVERIFY(!shown.isNull());

        const DecodedImage d = decode_photo(path, max_side);
        QCOMPARE(d.failure, DecodeFailure::None);
        QCOMPARE(d.image.type(), CV_8UC3);
        QCOMPARE(QSize(d.image.cols, d.image.rows), want);
        QCOMPARE(QSize(d.full.width, d.full.height), shown.size());
        for (const double fx : {0.25, 0.75}) {
            for (const double fy : {0.25, 0.75}) {
                const QRgb want_px = shown.pixel(int(fx * shown.width()), int(fy * shown.height()));
                const QRgb got = pixel_at(d.image, fx, fy);
                QVERIFY2(near(got, want_px), qPrintable(QStringLiteral("at %1,%2: %3 instead of %4")
                                                            .arg(fx)
                                                            .arg(fy)
                                                            .arg(got, 8, 16)
                                                            .arg(want_px, 8, 16)));
            }
        }
    }

    // The grid, the review and the folder picker show what there is of a
    // damaged JPEG (sorting refuses it), and say why when there is nothing.
    void screen_shows_what_there_is_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("error_key");  // when nothing is shown

        // Red top, noise below: the scan data is mostly the noise, so a cut
        // at 60 % keeps the red rows and loses the bottom.
        QImage picture = noise(320, 240);
        QPainter(&picture).fillRect(0, 0, 320, 40, Qt::red);
        const QByteArray jpeg = encode(picture, "JPEG");
        QTest::newRow("jpeg cut at 60 %") << jpeg.left(jpeg.size() * 6 / 10) << true << QString();
        const int mid = jpeg.size() / 2;
        QTest::newRow("jpeg with an end marker inside its data")
            << jpeg.left(mid) + QByteArray("\xFF\xD9", 2) + jpeg.mid(mid) << true << QString();
        QTest::newRow("jpeg start, then nothing") << QByteArray("\xFF\xD8\xFF", 3) << false << "decode_damaged";
        QTest::newRow("jpeg header claiming 30000 x 30000")
            << header_only_jpeg(30000, 30000) << false << "decode_too_many_pixels";
        QTest::newRow("text") << QByteArray("not a photo at all\n") << false << "decode_not_an_image";
        QTest::newRow("empty file") << QByteArray() << false << "decode_not_an_image";
    }
    void screen_shows_what_there_is()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, shown);
        QFETCH(QString, error_key);
        const QString path = write(QStringLiteral("screen.jpg"), bytes);
        const ScreenImage s = decode_for_screen(path, 160);
        QCOMPARE(!s.image.isNull(), shown);
        if (!shown) {
            const int limit = int(MAX_PHOTO_PIXELS / 1000000);
            QCOMPARE(s.error, error_key == QLatin1String("decode_too_many_pixels") ? bw::tr(error_key, limit) : bw::tr(error_key));
            return;
        }
        QVERIFY(s.error.isEmpty());
        QCOMPARE(s.full, QSize(320, 240));
        QCOMPARE(s.image.size(), QSize(160, 120));
        QVERIFY(near(s.image.pixel(80, 5), qRgb(255, 0, 0)));
        // The sort refuses the same file rather than detect on grey.
        QCOMPARE(decode_photo(path, 160).failure, DecodeFailure::Damaged);
        const DecodedImage kept = decode_photo(path, 160, DamagedJpeg::Keep);
        QVERIFY(kept.damaged);
        QCOMPARE(kept.failure, DecodeFailure::None);
    }

    void screen_error_for_missing_file()
    {
        const ScreenImage s = decode_for_screen(m_tmp.filePath(QStringLiteral("gone.jpg")), 160);
        QVERIFY(s.image.isNull());
        QCOMPARE(s.error, bw::tr(QStringLiteral("decode_cannot_open")));
    }

    // The thumbnail the sort stores is what the grid would have made.
    void thumbnail_is_a_small_jpeg_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("thumb");
        QTest::newRow("landscape reduced") << QSize(416, 312) << QSize(320, 240);
        QTest::newRow("portrait reduced") << QSize(234, 416) << QSize(180, 320);
        QTest::newRow("small kept") << QSize(140, 139) << QSize(140, 139);
    }
    void thumbnail_is_a_small_jpeg()
    {
        QFETCH(QSize, image);
        QFETCH(QSize, thumb);
        cv::Mat bgr(image.height(), image.width(), CV_8UC3, cv::Scalar(255, 0, 0));  // blue
        QImage decoded;
        QVERIFY(decoded.loadFromData(thumbnail_jpeg(bgr), "JPEG"));
        QCOMPARE(decoded.size(), thumb);
        QVERIFY(near(decoded.pixel(thumb.width() / 2, thumb.height() / 2), qRgb(0, 0, 255)));
        QVERIFY(thumbnail_jpeg(cv::Mat()).isEmpty());
    }

    // Real files of the shared set: broken ones refused, unusual ones decoded.
    void shared_edge_files_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<DecodeFailure>("failure");
        QTest::addColumn<QSize>("full");
        QTest::newRow("truncated") << "edge_truncated.jpg" << DecodeFailure::Damaged << QSize(2048, 1536);
        QTest::newRow("greyscale") << "edge_greyscale_1channel.jpg" << DecodeFailure::None << QSize();
        QTest::newRow("cmyk") << "edge_cmyk.jpg" << DecodeFailure::None << QSize();
        QTest::newRow("progressive") << "edge_progressive.jpg" << DecodeFailure::None << QSize();
        QTest::newRow("orientation 6") << "edge_exif_orientation6.jpg" << DecodeFailure::None << QSize(2048, 1536);
        QTest::newRow("png named .JPG") << "edge_png_data_with_jpg_extension.JPG" << DecodeFailure::None
                                        << QSize(1603, 1203);
        QTest::newRow("16-bit png") << "edge_16bit_rgb.png" << DecodeFailure::None << QSize(2592, 1944);
        QTest::newRow("tiff") << "edge_tiff_lzw.tif" << DecodeFailure::None << QSize(2048, 1536);
    }
    void shared_edge_files()
    {
        BW_REQUIRE_SHARED();
        QFETCH(QString, file);
        QFETCH(DecodeFailure, failure);
        QFETCH(QSize, full);
        const DecodedImage d = decode_photo(test::shared_dir() + QStringLiteral("/data/edge/") + file, 416);
        QCOMPARE(d.failure, failure);
        QCOMPARE(d.image.empty(), failure != DecodeFailure::None);
        if (full.isValid())
            QCOMPARE(QSize(d.full.width, d.full.height), full);
        if (!d.image.empty())
            QCOMPARE(std::max(d.image.cols, d.image.rows), 416);
    }

    // No labelled trap photo may be refused as damaged.
    void shared_trap_photos_decode()
    {
        BW_REQUIRE_SHARED();
        const QDir traps(test::shared_dir() + QStringLiteral("/data/traps"));
        const QFileInfoList files = traps.entryInfoList({QStringLiteral("*.jpg"), QStringLiteral("*.JPG")});
        QVERIFY(!files.isEmpty());
        for (const QFileInfo &f : files) {
            const DecodedImage d = decode_photo(f.filePath(), 416);
            QVERIFY2(d.failure == DecodeFailure::None, qPrintable(f.fileName()));
        }
    }
};

QTEST_GUILESS_MAIN(TestImageDecode)
#include "test_image_decode.moc"
