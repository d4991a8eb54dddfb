#include "core/verdict/categories.h"
#include "core/media/clip_decode.h"
#include "core/media/decode_memory.h"
#include "core/media/metadata.h"
#include "core/media/unreadable_reason.h"
#include "core/detect/detector.h"
#include "core/session/sort_run.h"
#include "core/archive/archive.h"
#include "core/store/thumbcache.h"
#include "clip_writer.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <future>
#include <thread>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#endif

using namespace bw;

namespace {

// A run of `count` copies of one picture.
struct Shot {
    cv::Mat picture;
    int count = 0;
};

// Writes an MJPEG AVI (what many trail cameras record); returns the path.
QString write_clip(const QString &path, const QList<Shot> &shots, double fps)
{
    const cv::Size size = shots.first().picture.size();
    cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    if (!writer.isOpened())
        qFatal("cannot write %s", qPrintable(path));
    for (const Shot &s : shots) {
        for (int i = 0; i < s.count; ++i)
            writer.write(s.picture);
    }
    return path;
}

cv::Mat plain(cv::Size size, int grey)
{
    return cv::Mat(size, CV_8UC3, cv::Scalar(grey, grey, grey));
}

QByteArray file_sha(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

void put_le32(QByteArray &b, qsizetype at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xff);
}

// A small MJPEG AVI whose stream header (BITMAPINFOHEADER) and/or frames (each
// JPEG's SOF0, from frame `from` on) are made to claim width x height.
QByteArray claiming(QByteArray avi, cv::Size small, int width, int height, bool header, bool frames, int from = 0)
{
    if (header) {
        const qsizetype strf = avi.indexOf("strf");
        put_le32(avi, strf + 12, quint32(width));
        put_le32(avi, strf + 16, quint32(height));
    }
    if (!frames)
        return avi;
    QByteArray sof("\xFF\xC0\x00\x11\x08", 5);
    sof += char(small.height >> 8);
    sof += char(small.height & 0xff);
    sof += char(small.width >> 8);
    sof += char(small.width & 0xff);
    QByteArray big = sof.left(5);
    big += char(height >> 8);
    big += char(height & 0xff);
    big += char(width >> 8);
    big += char(width & 0xff);
    int patched = 0;
    int frame = 0;
    for (qsizetype at = avi.indexOf(sof); at >= 0; at = avi.indexOf(sof, at + 1), ++frame) {
        if (frame >= from) {
            avi.replace(at, big.size(), big);
            ++patched;
        }
    }
    if (patched == 0)
        qFatal("no frame header found");
    return avi;
}

cv::Mat noise(cv::Size size)
{
    cv::Mat m(size, CV_8UC3);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
    return m;
}

// The result of fn, or nothing when it has not returned within `ms`: a hang
// fails the test instead of holding the suite (the thread is left behind).
template <typename T>
std::optional<T> within(int ms, std::function<T()> fn)
{
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    std::thread([promise, fn] { promise->set_value(fn()); }).detach();
    if (result.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

// Peak resident memory of the process so far, in MB; 0 where not measured.
long peak_rss_mb()
{
#ifdef Q_OS_LINUX
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
#else
    return 0;
#endif
}

using Tags = QList<QPair<QByteArray, QByteArray>>;

PhotoRecord record_of(const QString &path)
{
    const QFileInfo fi(path);
    PhotoRecord r;
    r.path = fi.absoluteFilePath();
    r.size = fi.size();
    r.mtime = fi.lastModified().toMSecsSinceEpoch() / 1000.0;
    return r;
}

}  // namespace

class TestClips : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // The module must be found before anything else is worth testing.
        ClipOptions first;
        first.times = {0.0};
        const DecodedClip c = decode_clip(write_clip(path("probe.avi"), {{plain({64, 48}, 90), 3}}, 10), first);
        QCOMPARE(int(c.failure), int(ClipFailure::None));
        QVERIFY(!clip_module_path().isEmpty());
    }

    // Samples: one per interval, the first and the last always, never more
    // than the limit, frames reduced to max_side.
    void sampling_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<double>("fps");
        QTest::addColumn<double>("interval");
        QTest::addColumn<QList<double>>("expected");  // times; only first, last and count checked when long

        QTest::newRow("10 s at 10 fps") << 100 << 10.0 << 1.0
                                        << QList<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9.9};
        QTest::newRow("every 2.5 s") << 100 << 10.0 << 2.5 << QList<double>{0, 2.5, 5, 7.5, 9.9};
        QTest::newRow("shorter than a step") << 4 << 10.0 << 1.0 << QList<double>{0, 0.3};
        QTest::newRow("one frame") << 1 << 10.0 << 1.0 << QList<double>{0};
    }

    void sampling()
    {
        QFETCH(int, frames);
        QFETCH(double, fps);
        QFETCH(double, interval);
        QFETCH(QList<double>, expected);
        const QString clip = write_clip(path(QStringLiteral("s%1.avi").arg(QTest::currentDataTag()).remove(' ')),
                                        {{plain({160, 120}, 128), frames}}, fps);
        ClipOptions o;
        o.interval = interval;
        o.max_side = 80;
        const DecodedClip c = decode_clip(clip, o);
        QCOMPARE(int(c.failure), int(ClipFailure::None));
        QVERIFY(!c.truncated);
        QCOMPARE(c.full, cv::Size(160, 120));
        QList<double> times;
        for (const ClipFrame &f : c.frames) {
            times << std::round(f.time * 100) / 100;
            QCOMPARE(f.image.size(), cv::Size(80, 60));
        }
        QCOMPARE(times, expected);
    }

    // A long clip keeps to the frame limit, first and last included.
    void frame_limit()
    {
        const QString clip = write_clip(path("long.avi"), {{plain({32, 24}, 60), 1500}}, 5);  // 300 s
        const DecodedClip c = decode_clip(clip, {});
        QCOMPARE(int(c.frames.size()), CLIP_MAX_FRAMES);
        QCOMPARE(c.frames.front().time, 0.0);
        QCOMPARE(c.frames.back().time, 299.8);
        QCOMPARE(c.duration, 300.0);
    }

    void bad_input_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("failure");

        // Three seconds of 8 kHz silence: a WAV file.
        QByteArray wav = "RIFF";
        const quint32 data_bytes = 8000 * 2 * 3;
        auto le32 = [](quint32 v) { return QByteArray::fromRawData(reinterpret_cast<const char *>(&v), 4); };
        wav += le32(36 + data_bytes);
        wav += QByteArray("WAVEfmt ") + le32(16) + QByteArray::fromHex("01000100401f0000803e000002001000") + "data" +
               le32(data_bytes) + QByteArray(int(data_bytes), '\0');

        QTest::newRow("zero length") << "zero.mp4" << QByteArray() << int(ClipFailure::EmptyFile);
        QTest::newRow("audio only") << "sound.mp4" << wav << int(ClipFailure::NotAVideo);
        QTest::newRow("text") << "notes.avi" << QByteArray("not a video at all\n").repeated(50)
                              << int(ClipFailure::NotAVideo);
        QTest::newRow("missing") << "" << QByteArray() << int(ClipFailure::CannotOpen);
    }

    void bad_input()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(int, failure);
        const QString file = name.isEmpty() ? path("gone.mov") : test::write_file(path(name), bytes);
        const DecodedClip c = decode_clip(file, {});
        QCOMPARE(int(c.failure), failure);
        QVERIFY(c.frames.empty());
    }

    // A clip whose frames claim a giant size is refused before a frame is
    // decoded at that size: no gigabytes for a 3 MB file. (These frames carry
    // too little data to touch the memory a decoder would reserve; the
    // memory a real one takes is measured over the hostile folder.)
    void oversized_frames_are_never_decoded_data()
    {
        QTest::addColumn<bool>("header");
        QTest::addColumn<bool>("frames");
        QTest::addColumn<int>("failure");
        QTest::newRow("header and frames claim 16000 x 16000") << true << true << int(ClipFailure::TooManyPixels);
        QTest::newRow("header claims 16000 x 16000") << true << false << int(ClipFailure::TooManyPixels);
        QTest::newRow("frames claim more than the header") << false << true << int(ClipFailure::TooManyPixels);
    }
    void oversized_frames_are_never_decoded()
    {
        QFETCH(bool, header);
        QFETCH(bool, frames);
        QFETCH(int, failure);
        const cv::Size small(64, 48);
        QFile f(write_clip(path("small.avi"), {{plain(small, 120), 5}}, 10));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString bomb = test::write_file(path("bomb.avi"), claiming(f.readAll(), small, 16000, 16000, header, frames));
        const DecodedClip c = decode_clip(bomb, {});
        QCOMPARE(int(c.failure), failure);
        QVERIFY(c.frames.empty());
        QCOMPARE(c.full, cv::Size(16000, 16000));
    }

    // A container that states 640 x 480 for MJPEG frames of 16000 x 12000:
    // the frames' own headers are read before a decoder allocates anything,
    // so the clip is refused as too large, with no share of the decode
    // memory taken and no gigabytes held for a frame nobody sees.
    void lying_header_is_refused_before_any_frame_is_held()
    {
        const cv::Size stated(640, 480);
        QFile f(write_clip(path("stated.avi"), {{plain(stated, 80), 8}}, 10));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString liar = test::write_file(path("liar.avi"), claiming(f.readAll(), stated, 16000, 12000, false, true));
        set_decode_memory_budget(DECODE_MEMORY_BUDGET);  // restarts the peak
        const long rss_before = peak_rss_mb();

        const DecodedClip c = decode_clip(liar, {});
        QCOMPARE(int(c.failure), int(ClipFailure::TooManyPixels));
        QCOMPARE(unreadable_reason_id(c.failure), QStringLiteral("frame_too_large"));
        QCOMPARE(c.full, cv::Size(16000, 12000));
        QVERIFY(c.frames.empty());
        QCOMPARE(decode_memory_peak(), 0);
        // One such frame converted to B,G,R alone is 576 MB.
        QVERIFY2(peak_rss_mb() - rss_before < 200, qPrintable(QString::number(peak_rss_mb() - rss_before)));
    }

    // Frames that grow mid-way beyond the size the clip was accepted (and
    // its memory share taken) at are not decoded: the clip keeps the frames
    // before, as one cut off there.
    void frames_growing_mid_way_end_the_clip()
    {
        const cv::Size stated(320, 240);
        QFile f(write_clip(path("grows.avi"), {{plain(stated, 80), 30}}, 10));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString grows = test::write_file(path("grown.avi"), claiming(f.readAll(), stated, 3200, 2000, false, true, 15));
        const DecodedClip c = decode_clip(grows, {});
        QCOMPARE(int(c.failure), int(ClipFailure::None));
        QVERIFY(c.truncated);
        QCOMPARE(c.full, cv::Size(320, 240));
        QCOMPARE(c.frames.size(), size_t(2));  // 0 s and 1 s of 0 s, 1 s, 2 s, 2.9 s
        for (const ClipFrame &frame : c.frames)
            QCOMPARE(frame.image.size(), stated);
    }

    // Capture time and camera come from the container's tags through the
    // clip module, read in a moment whatever the container: Exiv2, handed
    // the head of an AVI larger than that, once spun forever in its RIFF
    // parser. A clip renamed .jpg is read as the clip it is.
    void clip_metadata_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("container");
        QTest::addColumn<QByteArray>("codec");
        QTest::addColumn<Tags>("tags");
        QTest::addColumn<bool>("apple_keys");
        QTest::addColumn<QString>("time");  // empty: the file's time stands in
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("camera");

        const Tags avi_date{{"date", "2024-05-01 06:30:12"}};
        QTest::newRow("MJPEG AVI, ICRD date") << "IMG_0001.AVI" << QByteArray("avi") << QByteArray("mjpeg") << avi_date
                                              << false << "2024-05-01T06:30:12" << TIME_CREATE << "";
        QTest::newRow("MJPEG AVI renamed .jpg") << "IMG_0002.JPG" << QByteArray("avi") << QByteArray("mjpeg") << avi_date
                                                << false << "2024-05-01T06:30:12" << TIME_CREATE << "";
        QTest::newRow("H.264 MP4, UTC creation time")
            << "MOVI0001.MP4" << QByteArray("mp4") << QByteArray("h264")
            << Tags{{"creation_time", "2024-05-02T07:00:05.000000Z"}} << false << "2024-05-02T07:00:05+00:00"
            << TIME_CREATE << "";
        QTest::newRow("MOV with make and model")
            << "MOVI0002.MOV" << QByteArray("mov") << QByteArray("mjpeg")
            << Tags{{"creation_time", "2024-05-03T05:00:00Z"}, {"make", "ACME"}, {"model", "ACME TrailCam 4"}} << false
            << "2024-05-03T05:00:00+00:00" << TIME_CREATE << "ACME TrailCam 4";
        QTest::newRow("MOV, the camera's local time first")
            << "MOVI0003.MOV" << QByteArray("mov") << QByteArray("mjpeg")
            << Tags{{"creation_time", "2024-05-03T04:30:12Z"},
                    {"com.apple.quicktime.creationdate", "2024-05-03T06:30:12+0200"},
                    {"com.apple.quicktime.make", "Bushnell"}}
            << true << "2024-05-03T06:30:12+02:00" << TIME_CREATE << "Bushnell";
        QTest::newRow("H.264 MP4 without tags") << "MOVI0004.MP4" << QByteArray("mp4") << QByteArray("h264") << Tags{}
                                                << false << "" << TIME_FILE << "";
    }

    void clip_metadata()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, container);
        QFETCH(QByteArray, codec);
        QFETCH(Tags, tags);
        QFETCH(bool, apple_keys);
        QFETCH(QString, time);
        QFETCH(QString, source);
        QFETCH(QString, camera);
        const test::ClipRecipe recipe{container, codec, 20, 10, tags, apple_keys};
        if (!test::can_write_clip(recipe))
            QSKIP("this FFmpeg build cannot write such a clip");
        const QString file = path(QStringLiteral("meta/") + name);
        QDir().mkpath(path("meta"));
        QCOMPARE(test::write_clip(file, recipe, noise({640, 480})), QString());
        if (container == "avi")
            QVERIFY(QFileInfo(file).size() > 4 * 1024 * 1024);

        const std::optional<PhotoMetadata> md = within<PhotoMetadata>(10000, [file] { return read_metadata(file); });
        QVERIFY2(md, "the metadata read did not finish");
        QCOMPARE(md->time_source, source);
        if (time.isEmpty())
            QVERIFY(md->file_time());
        else
            QCOMPARE(md->time_text(), time);
        QCOMPARE(md->camera(), camera);
        QCOMPARE(QSize(md->width, md->height), QSize(640, 480));

        const DecodedClip c = decode_clip(file, {});
        QCOMPARE(int(c.failure), int(ClipFailure::None));
        QCOMPARE(c.full, cv::Size(640, 480));
        QCOMPARE(c.frames.size(), size_t(3));  // 0 s, 1 s and the last frame
    }

    // A clip whose track matrix turns it (as phones store upright video) is
    // delivered upright, and its size as shown.
    void turned_clip_is_delivered_upright()
    {
        const test::ClipRecipe recipe{"mov", "mjpeg", 5, 10, {}};
        if (!test::can_write_clip(recipe))
            QSKIP("this FFmpeg build cannot write MOV");
        cv::Mat picture = plain({64, 48}, 0);
        picture(cv::Rect(0, 0, 32, 48)).setTo(cv::Scalar::all(255));  // left half white
        const QString file = path("turned.mov");
        QCOMPARE(test::write_clip(file, recipe, picture), QString());
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray mov = f.readAll();
        f.close();
        const qsizetype tkhd = mov.indexOf("tkhd");
        QVERIFY(tkhd > 0 && mov[tkhd + 4] == 0);
        // Version 0: the matrix follows 36 bytes of times, ids and volume.
        const qsizetype matrix = tkhd + 4 + 4 + 20 + 8 + 8;
        auto put_be32 = [&mov](qsizetype at, quint32 v) {
            for (int i = 0; i < 4; ++i)
                mov[at + i] = char((v >> (24 - 8 * i)) & 0xff);
        };
        put_be32(matrix, 0);
        put_be32(matrix + 4, 0x00010000);
        put_be32(matrix + 12, 0xFFFF0000);
        put_be32(matrix + 16, 0);
        const QString turned = test::write_file(path("turned90.mov"), mov);

        const DecodedClip c = decode_clip(turned, {});
        QCOMPARE(int(c.failure), int(ClipFailure::None));
        QCOMPARE(c.full, cv::Size(48, 64));
        QVERIFY(!c.frames.empty());
        const cv::Mat &frame = c.frames.front().image;
        QCOMPARE(frame.size(), cv::Size(48, 64));
        // Turned a quarter clockwise, the white left half is on top.
        QVERIFY(cv::mean(frame(cv::Rect(0, 4, 48, 24)))[0] > 200);
        QVERIFY(cv::mean(frame(cv::Rect(0, 36, 48, 24)))[0] < 50);
        const PhotoMetadata md = read_metadata(turned);
        QCOMPARE(QSize(md.width, md.height), QSize(48, 64));
    }

    // A clip cut off mid-way keeps the frames before the cut; an index
    // destroyed at the end changes nothing; names need not be ASCII.
    void damaged_clips_keep_what_they_can()
    {
        const QString whole = write_clip(path("whole.avi"), {{plain({160, 120}, 100), 100}}, 10);
        QFile f(whole);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();

        const DecodedClip cut = decode_clip(test::write_file(path("cut.avi"), bytes.left(bytes.size() / 2)), {});
        QVERIFY(cut.truncated);
        QVERIFY2(cut.frames.size() >= 3 && cut.frames.size() < 11, qPrintable(QString::number(cut.frames.size())));
        QCOMPARE(cut.frames.front().time, 0.0);

        QByteArray no_index = bytes;
        const qsizetype idx = no_index.lastIndexOf("idx1");
        QVERIFY(idx > 0);
        for (qsizetype i = idx + 8; i < no_index.size(); ++i)
            no_index[i] = char(0xAB);
        const DecodedClip broken = decode_clip(test::write_file(path("broken index.avi"), no_index), {});
        QCOMPARE(int(broken.failure), int(ClipFailure::None));
        QVERIFY(!broken.frames.empty());

        const DecodedClip named = decode_clip(test::write_file(path(QStringLiteral("狐狸 Füchse.avi")), bytes), {});
        QCOMPARE(named.frames.size(), size_t(11));
    }

    // The representative frame is the strongest detection of the clip's own
    // category; photos (no frame times) have none.
    void representative_frame()
    {
        auto det = [](const QString &label, double conf, std::optional<double> t) {
            Detection d;
            d.label = label;
            d.conf = conf;
            d.frame_time = t;
            return d;
        };
        const Detections dets = {det(CAT_PERSON, 0.95, 1.0), det(CAT_ANIMAL, 0.6, 4.0), det(CAT_ANIMAL, 0.8, 7.0)};
        QCOMPARE(representative_time(dets, CAT_ANIMAL), std::optional<double>(7.0));
        QCOMPARE(representative_time(dets, CAT_EMPTY), std::optional<double>(1.0));
        QCOMPARE(representative_time({det(CAT_ANIMAL, 0.9, std::nullopt)}, CAT_ANIMAL), std::nullopt);

        std::vector<ClipFrame> frames(3);
        frames[1].time = 1.0;
        frames[2].time = 2.0;
        QCOMPARE(frame_at(frames, 1.4), 1);
        QCOMPARE(frame_at(frames, std::nullopt), 0);
        QCOMPARE(frame_at({}, 1.0), -1);
    }

    // Frame times survive the cache's JSON; rows written before clips existed
    // (no "t") read back as photos.
    void cache_keeps_frame_times()
    {
        Detection d;
        d.label = CAT_ANIMAL;
        d.conf = 0.75;
        d.box = {1, 2, 3, 4};
        d.frame_time = 12.5;
        Detection photo = d;
        photo.frame_time.reset();
        const Detections back = detections_from_json(detections_to_json({d, photo}));
        QCOMPARE(back.size(), 2);
        QCOMPARE(back[0].frame_time, std::optional<double>(12.5));
        QCOMPARE(back[1].frame_time, std::nullopt);
        QCOMPARE(detections_from_json(R"([{"label": "animal", "conf": 0.5, "box": [0, 0, 1, 1]}])")[0].frame_time,
                 std::nullopt);
    }

    // The command-line sort over a card of such clips ends, files the lying
    // clip as Unreadable with its reason, and prints nothing of FFmpeg's.
    void cli_sorts_a_card_of_clips_quietly()
    {
        const QString model = QDir(test::test_models_dir()).filePath(QStringLiteral("fixed416/") + MODEL_FILE);
        if (!QFileInfo::exists(model))
            QSKIP("ONNX test models were not generated (no Python with onnx)");
        const QString card = path("cli/card");
        const QString models = path("cli/models");
        QDir().mkpath(card);
        QDir().mkpath(models);
        QVERIFY(QFile::copy(model, QDir(models).filePath(MODEL_FILE)));
        QStringList readable;
        for (const test::ClipRecipe &recipe : {test::ClipRecipe{"avi", "mjpeg", 20, 10, {{"date", "2024-05-01 06:30:12"}}},
                                           test::ClipRecipe{"mp4", "h264", 20, 10, {}},
                                           test::ClipRecipe{"mov", "mjpeg", 20, 10, {}}}) {
            if (!test::can_write_clip(recipe))
                continue;
            const QString name = QStringLiteral("clip.") + QString::fromLatin1(recipe.container);
            QCOMPARE(test::write_clip(QDir(card).filePath(name), recipe, noise({640, 480})), QString());
            readable << name;
        }
        QVERIFY(QFile::copy(QDir(card).filePath("clip.avi"), QDir(card).filePath("renamed.jpg")));
        QFile small(write_clip(path("cli/small.avi"), {{plain({640, 480}, 80), 8}}, 10));
        QVERIFY(small.open(QIODevice::ReadOnly));
        test::write_file(QDir(card).filePath("liar.avi"), claiming(small.readAll(), {640, 480}, 16000, 12000, false, true));

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APPDATA"), path("cli/appdata"));
        env.insert(QStringLiteral("BRUSHWICK_MODELS_DIR"), models);
        p.setProcessEnvironment(env);
#ifdef _WIN32
        p.start(QDir(test::bin_dir()).filePath(QStringLiteral("brushwick-cli.exe")), {QStringLiteral("sort"), card});
#else
        p.start(QDir(test::bin_dir()).filePath(QStringLiteral("brushwick-cli")), {QStringLiteral("sort"), card});
#endif
        p.closeWriteChannel();
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            QFAIL("the sort did not finish");
        }
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QHash<QString, QString> category;
        for (const QString &line : out.split(QRegularExpression(QStringLiteral("\\r?\\n")))) {
            const QStringList fields = line.split(QLatin1Char(','));
            if (fields.size() == 3)
                category[QFileInfo(fields[0]).fileName()] = fields[1];
        }
        for (const QString &name : readable)
            QVERIFY2(!category.value(name).isEmpty() && category.value(name) != CAT_UNREADABLE, qPrintable(name + out));
        QCOMPARE(category.value("liar.avi"), CAT_UNREADABLE);
        QCOMPARE(category.value("renamed.jpg"), CAT_UNREADABLE);  // a photo by its name, no image by its bytes
        QVERIFY2((out + err).contains(QStringLiteral("video frames larger than 4096 x 2304 pixels")), qPrintable(out + err));
        // FFmpeg's own lines look like "[mjpeg @ 0x55d1...] ...".
        QVERIFY2(!err.contains(QRegularExpression(QStringLiteral("\\[[\\w:. -]+ @ [0-9a-fA-Fx]+\\]"))), qPrintable(err));
    }

    // Through the real detector: an animal only in the last second makes an
    // animal clip, found on that second; a blank clip is Empty; a second run
    // comes from the cache, frame times and manual marks intact.
    void sort_clips_with_the_detector()
    {
        BW_REQUIRE_SHARED();
        const QString model = QDir(test::shared_dir()).filePath(QStringLiteral("models/yolox-nano/coco-yolox-s.onnx"));
        const cv::Mat animal = cv::imread(
            QFile::encodeName(QDir(test::shared_dir()).filePath(QStringLiteral("data/traps/trap_082.JPG"))).toStdString());
        if (animal.empty() || !QFileInfo::exists(model))
            QSKIP("shared trap photo or model missing");
        cv::Mat frame;
        cv::resize(animal, frame, cv::Size(640, animal.rows * 640 / animal.cols / 2 * 2), 0, 0, cv::INTER_AREA);
        const cv::Mat blank = plain(frame.size(), 70);

        const QString dir = path("sort");
        QDir().mkpath(dir);
        const QString last = write_clip(dir + "/animal_last.avi", {{blank, 40}, {frame, 10}}, 10);  // 4 s + 1 s
        const QString empty = write_clip(dir + "/blank.avi", {{blank, 30}}, 10);
        const QString broken = test::write_file(dir + "/zero.mp4", {});
        const QList<PhotoRecord> records = {record_of(last), record_of(empty), record_of(broken)};

        const auto cache = std::make_shared<ThumbCache>(path("cache.db"));
        auto run = [&] {
            SortRun w(records, cache, T_EMPTY_DEFAULT, T_SURE_DEFAULT);
            w.set_model(model, false);
            QHash<QString, QString> got;
            SortSummary summary;
            connect(&w, &SortRun::sig_result, this,
                    [&](const QString &p, const QString &c, double) { got[QFileInfo(p).fileName()] = c; },
                    Qt::DirectConnection);
            connect(&w, &SortRun::sig_finished, this, [&](const SortSummary &s) { summary = s; },
                    Qt::DirectConnection);
            w.start();
            w.wait();
            return std::make_pair(got, summary);
        };

        const auto [first, s1] = run();
        QVERIFY2(s1.error.isEmpty(), qPrintable(s1.error));
        QCOMPARE(first.value("animal_last.avi"), CAT_ANIMAL);
        QCOMPARE(first.value("blank.avi"), CAT_EMPTY);
        QCOMPARE(first.value("zero.mp4"), CAT_UNREADABLE);

        const std::optional<CachedResult> hit = cache->get_result(records[0].path, records[0].size, records[0].mtime);
        QVERIFY(hit);
        const std::optional<double> t = representative_time(hit->detections, CAT_ANIMAL);
        QVERIFY(t && *t >= 4.0 && *t <= 4.9);
        for (const Detection &d : hit->detections) {
            QVERIFY(d.frame_time);
            QVERIFY(d.box[2] <= frame.cols && d.box[3] <= frame.rows);  // full-frame pixels
        }
        const std::optional<QByteArray> thumb = cache->thumbs().get(records[0].path, records[0].mtime);
        QVERIFY(thumb && !thumb->isEmpty());

        cache->labels().set(photo_key(records[1]), CAT_PERSON);
        const auto [second, s2] = run();
        QCOMPARE(s2.cached, 3);
        QCOMPARE(s2.processed, 0);
        QCOMPARE(second.value("animal_last.avi"), CAT_ANIMAL);
        QCOMPARE(second.value("blank.avi"), CAT_PERSON);
        const std::optional<CachedResult> again = cache->get_result(records[0].path, records[0].size, records[0].mtime);
        QCOMPARE(representative_time(again->detections, CAT_ANIMAL), t);
    }

    // Clips are archived and put back like photos, byte for byte.
    void archive_and_undo_a_clip()
    {
        const QString src = path("card");
        QDir().mkpath(src);
        const QString clip = write_clip(src + "/IMG_0001.AVI", {{plain({64, 48}, 30), 20}}, 10);
        const QByteArray sha = file_sha(clip);
        PhotoRecord r = record_of(clip);
        r.category = CAT_ANIMAL;
        const QString logs = path("logs");
        QDir().mkpath(logs);

        const ArchiveSummary moved = archive({r}, path("target"), ACTION_MOVE, false, {}, {}, logs);
        QCOMPARE(moved.ok, 1);
        QVERIFY(!QFileInfo::exists(clip));
        const QString dest = build_dest(path("target"), CAT_ANIMAL, r.path, src);
        QCOMPARE(file_sha(dest), sha);

        const UndoSummary undone = undo_latest(logs);
        QCOMPARE(undone.reverted, 1);
        QCOMPARE(file_sha(clip), sha);
        QVERIFY(!QFileInfo::exists(dest));
    }

private:
    QString path(const QString &name) const { return m_tmp.filePath(name); }
    QTemporaryDir m_tmp;
};

QTEST_GUILESS_MAIN(TestClips)
#include "test_clips.moc"
