/*
 * Exercises the detection pipeline from finding a model to the final boxes: loading the runtime,
 * matching output layouts, letterboxing, decoding, suppressing and merging boxes, mapping class
 * names, and decoding photos. Pure helpers get hand-made numbers, while the Detector runs small
 * generated ONNX models whose answers are known beforehand; tests that need them skip when they
 * are absent. A function ending in _data builds the rows that Qt Test feeds one at a time to the
 * test of the same name. Runtime, environment and model inspector setting belong to the whole
 * process, so the order of the slots and the undoing of each override matter.
 */
#include "core/verdict/categories.h"
#include "core/base/constants.h"
#include "core/detect/detector.h"
#include "core/detect/model_catalog.h"
#include "core/detect/nms.h"
#include "core/detect/ort_runtime.h"
#include "test_support.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h names two macros as the helpers below are named.
#undef near
#undef far
#endif

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

#include <opencv2/imgproc.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

using namespace bw;

// Qt Test looks up the type of a column by its meta type. The macro specialises a Qt template, so
// it has to stand at global scope and before the first addColumn or QFETCH with this type.
Q_DECLARE_METATYPE(std::vector<bw::ScoredBox>)

namespace {

// Sets (or, given nullopt, clears) BRUSHWICK_MODELS_DIR for one scope.
class ModelsDirEnv {
public:
    // Both members are filled before the body changes the variable. The flag is kept beside the
    // value because qgetenv gives an empty array for an unset variable as well as for an empty
    // one; the destructor needs it to choose between putting back and clearing.
    explicit ModelsDirEnv(const std::optional<QString> &value)
        : m_had(qEnvironmentVariableIsSet("BRUSHWICK_MODELS_DIR")), m_saved(qgetenv("BRUSHWICK_MODELS_DIR"))
    {
        // An empty string still takes the qputenv branch and nullopt the other, which is how the
        // rows "empty counts as unset" and "unset" differ.
        if (value)
            qputenv("BRUSHWICK_MODELS_DIR", QFile::encodeName(*value));
        else
            qunsetenv("BRUSHWICK_MODELS_DIR");
    }
    // A copy would restore the same saved value a second time, at the end of another scope, and
    // could undo a change made in between.
    ModelsDirEnv(const ModelsDirEnv &) = delete;
    ModelsDirEnv &operator=(const ModelsDirEnv &) = delete;
    ~ModelsDirEnv()
    {
        if (m_had)
            qputenv("BRUSHWICK_MODELS_DIR", m_saved);
        else
            qunsetenv("BRUSHWICK_MODELS_DIR");
    }

private:
    bool m_had;
    // Kept as the raw bytes that qgetenv gave, so putting them back needs no decoding and
    // encoding.
    QByteArray m_saved;
};

// The name is relative to the folder of generated models: a set such as fixed416, which can serve
// as a models folder, or a file such as hostile/endless.onnx. The path is only joined; whether it
// exists is for REQUIRE_TEST_MODEL to check.
QString test_model(const QString &name)
{
    return QDir(test::test_models_dir()).filePath(name);
}

// A macro because QSKIP returns from the function it is expanded in; inside a helper function it
// would leave just the helper, and the test would run on. The argument is a set's folder, as the
// usual file name is appended. Tests that use single files from families/, more/ or hostile/ pass
// fixed416, as a sign that the generator ran. The do/while makes it one statement.
#define REQUIRE_TEST_MODEL(name)                                                                   \
    do {                                                                                           \
        if (!QFile::exists(test_model(name) + QStringLiteral("/coco-yolox-s.onnx")))               \
            QSKIP("generated test models are absent (no Python with onnx at build time)");         \
    } while (false)

// Runs `fn` and returns the message of the std::exception it throws, or a null string.
QString thrown_message(const std::function<void()> &fn)
{
    // An exception that is not a std::exception passes through. A caller that tests the result
    // with isEmpty() cannot tell a throw with an empty text from no throw.
    try {
        fn();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// A file that cannot be opened gives the same empty array as an empty file, so a caller that
// depends on the content has to check it, as model_identity_follows_file_and_mode does by counting
// a byte pattern.
QByteArray read_bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A copy of a model with its own content, so that no earlier inspection of
// it is remembered: a doc_string field (6) appended, which protobuf merges.
void unique_copy(const QString &from, const QString &to, const QByteArray &tag)
{
    QByteArray bytes = read_bytes(from);
    // The protobuf key of a length-delimited field is number << 3 | 2, here 6 << 3 | 2 = 0x32. The
    // length follows as a single byte, which is a complete varint up to 127, so a tag must stay
    // shorter than 128 bytes. The tag "child" appends 0x32, 5 and five letters.
    bytes += char(0x32);
    bytes += char(tag.size());
    bytes += tag;
    test::write_file(to, bytes);
}

// The model inspector's program.
QString cli_program()
{
#ifdef _WIN32
    return QDir(test::bin_dir()).filePath(QStringLiteral("brushwick-cli.exe"));
#else
    return QDir(test::bin_dir()).filePath(QStringLiteral("brushwick-cli"));
#endif
}

// Narrower than thrown_message: an exception that is no DetectorError escapes and fails the test
// instead of passing for the expected refusal. No throw gives a null string, which matches none of
// the expected messages.
QString detector_error_of(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const DetectorError &e) {
        return e.text();
    }
    return QString();
}

// One detection that a row expects, its corners in pixels of the image handed to detect(). The
// confidence is a float because the scores are computed in single precision; a double literal such
// as 0.9 would differ from the widened score.
struct Expected {
    QString label;
    float conf;
    double x1, y1, x2, y2;
};

// cv::Mat takes rows before columns, hence h before w. The colour is in B, G, R order.
cv::Mat solid(int w, int h)
{
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(40, 90, 160));
}

// The limit itself counts as near. A NaN on either side makes the comparison false, so a NaN score
// or corner fails the check.
bool near(double a, double b, double tol)
{
    return std::abs(a - b) <= tol;
}

// Each arg() call fills the lowest marker still left, so the order of the calls is the order of
// the fields. The text goes into failure messages, where the whole list helps more than the one
// box that differed.
QString describe(const Detections &dets)
{
    QStringList parts;
    for (const Detection &d : dets) {
        parts << QStringLiteral("%1 %2 (%3,%4,%5,%6)")
                     .arg(d.label)
                     .arg(d.conf)
                     .arg(d.box[0])
                     .arg(d.box[1])
                     .arg(d.box[2])
                     .arg(d.box[3]);
    }
    return parts.join(QStringLiteral("; "));
}

}  // namespace

// Has to follow the definition of Expected and stand outside the unnamed namespace; the name is
// still found here, as members of an unnamed namespace are visible in the scope around it.
Q_DECLARE_METATYPE(QList<Expected>)

class TestDetector : public QObject {
    Q_OBJECT
private slots:
    // First, while this process has not loaded the runtime yet.
    void runtime_that_cannot_be_loaded_is_reported()
    {
        // Qt Test calls the slots in the order of their declaration, which is why the first place
        // in the class is enough to run before the tests that load the real runtime.
        if (!ort_runtime::library_path().isEmpty())
            QSKIP("runtime already loaded in this process");
        QTemporaryDir tmp;
        const QString fake = tmp.filePath(QStringLiteral("libonnxruntime.so.1"));
        QFile f(fake);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a shared library");
        f.close();
        const QString msg = detector_error_of([&] {
            // The two candidates fail in different ways: one path does not exist, the other is a
            // file that no loader accepts. Both lead to the one fixed text, not to the system
            // loader's message.
            ort_runtime::ensure_loaded({tmp.filePath(QStringLiteral("missing.so")), fake});
        });
        QCOMPARE(msg, QStringLiteral("onnxruntime-directml not installed"));
        // Later tests load the real runtime in this same process, so a failed attempt must not be
        // recorded as a loaded library.
        QVERIFY(ort_runtime::library_path().isEmpty());
    }

    void model_path_follows_environment_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected_dir");
        const QString resource_models = join_path(resource_dir(), QStringLiteral("models"));
        QTest::newRow("unset") << false << QString() << resource_models;
        QTest::newRow("empty counts as unset") << true << QString() << resource_models;
        // The space and the letter outside ASCII have to come back as written: the path is encoded
        // to bytes by ModelsDirEnv and decoded again on the reading side, with no normalising on
        // the way.
        QTest::newRow("override used unchanged") << true << QStringLiteral("/tmp/my models/ü") << QStringLiteral("/tmp/my models/ü");
    }
    void model_path_follows_environment()
    {
        QFETCH(bool, set);
        QFETCH(QString, value);
        QFETCH(QString, expected_dir);
        // The guard needs a name. An unnamed temporary would put the old value back before
        // models_dir() is called.
        ModelsDirEnv env(set ? std::optional<QString>(value) : std::nullopt);
        QCOMPARE(models_dir(), expected_dir);
        QCOMPARE(expected_model_paths(), QStringList{join_path(expected_dir, QStringLiteral("coco-yolox-s.onnx"))});
    }

    void missing_model_names_the_expected_path()
    {
        QTemporaryDir tmp;
        ModelsDirEnv env(tmp.path());
        QVERIFY(!available_model());
        const QString msg = detector_error_of([] { Detector det; });
        // The text is the bare path, compared exactly: the place where the usual file is expected,
        // as expected_model_paths() lists it.
        QCOMPARE(msg, join_path(tmp.path(), QStringLiteral("coco-yolox-s.onnx")));
    }

    void model_rejected_by_runtime_gives_its_message()
    {
        QTemporaryDir tmp;
        const QString path = join_path(tmp.path(), MODEL_FILE);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("this is not an ONNX model");
        f.close();
        ModelsDirEnv env(tmp.path());
        // available_model() goes by the file's presence and does not look inside, so the broken
        // file is still offered and the failure comes when the Detector loads it.
        QCOMPARE(available_model().value_or(QString()), path);
        const QString msg = detector_error_of([] { Detector det; });
        // The runtime's own wording is left open. The checks tell this failure from the two others
        // a default Detector can report: the missing runtime, which has a fixed text, and the
        // missing model, whose text is the bare path.
        QVERIFY(!msg.isEmpty());
        QVERIFY2(msg != QStringLiteral("onnxruntime-directml not installed"), qPrintable(msg));
        QVERIFY2(msg != path, qPrintable(msg));
    }

    // YOLOX rows run through the grids of strides 8, 16 and 32, each row by
    // row; a row's offsets count from its cell. At input 64: 64 + 16 + 4 rows.
    void yolox_rows_map_to_their_grid_cells_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QRectF>("box");  // in input pixels
        QTest::newRow("first cell of stride 8") << 0 << QRectF(0, 0, 8, 8);
        QTest::newRow("stride 8, row 0, column 1") << 1 << QRectF(8, 0, 8, 8);
        QTest::newRow("stride 8, row 1, column 0") << 8 << QRectF(0, 8, 8, 8);
        // Stride 8 has 64 / 8 = 8 cells a side and takes rows 0 to 63. Row 63 is column 7 of grid
        // row 7, so its corner is 7 * 8 = 56 both ways.
        QTest::newRow("last cell of stride 8") << 63 << QRectF(56, 56, 8, 8);
        QTest::newRow("first cell of stride 16") << 64 << QRectF(0, 0, 16, 16);
        // Stride 16 starts at row 64 and is 4 cells wide. 70 - 64 = 6 gives column 6 % 4 = 2 and
        // grid row 6 / 4 = 1, hence the corner (32, 16).
        QTest::newRow("stride 16, row 1, column 2") << 70 << QRectF(32, 16, 16, 16);
        // Stride 32 starts at 64 + 16 = 80 with 2 by 2 cells, so 83 is its cell (1, 1) and the
        // last row of all 84.
        QTest::newRow("last cell of stride 32") << 83 << QRectF(32, 32, 32, 32);
    }
    void yolox_rows_map_to_their_grid_cells()
    {
        QFETCH(int, row);
        QFETCH(QRectF, box);
        ModelOutput output;
        // 84 rows of 6 columns: four box values, the objectness and the score of a single class.
        output.shape = {1, 84, 6};
        output.input_side = 64;
        const std::optional<OutputLayout> layout = match_layout(output, nullptr);
        QVERIFY(layout);
        QCOMPARE(family_name(layout->family), QStringLiteral("YOLOX"));
        // The other 83 rows stay zero, and an objectness of 0 keeps them out of the candidates;
        // that is why exactly one label with one box is expected below.
        std::vector<float> data(84 * 6, 0.0f);
        // Centre half a cell in, side one cell (exp(0) strides), objectness and score 1.
        std::copy_n(std::array<float, 6>{0.5f, 0.5f, 0.0f, 0.0f, 1.0f, 1.0f}.begin(), 6, data.begin() + row * 6);
        ClassMapping mapping;
        // The index in this list is the class number, so class 0, the one class of the layout,
        // counts as a person.
        mapping.label_of_class = {label_index(CAT_PERSON)};
        Candidates cands(mapping, LetterboxGeometry{});
        layout->family->collect(data.data(), *layout, cands);
        QCOMPARE(cands.labels(), std::vector<int>{label_index(CAT_PERSON)});
        const Candidates::Box &b = cands.of(label_index(CAT_PERSON)).at(0);
        // With a default geometry the box is expected in input pixels. Row 70 decodes to the
        // centre (2.5 * 16, 1.5 * 16) = (40, 24) with side 16, so its corners are (32, 16) and
        // (48, 32).
        QCOMPARE(QRectF(QPointF(b.x1, b.y1), QPointF(b.x2, b.y2)), box);
    }

    void reduction_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("work");
        QTest::newRow("1600 kept") << QSize(1600, 1200) << QSize(1600, 1200);
        // 1200 * 1600 / 1601 = 1199.25, and the fraction is cut off, not rounded.
        QTest::newRow("1601 reduced") << QSize(1601, 1200) << QSize(1600, 1199);
        // The scale 1600 / 2156 has no exact binary form. Multiplied by 2156 again it falls just
        // short of 1600 and is cut to 1599, so code must not rely on the longer side being exactly
        // 1600. The height 742.1 becomes 742.
        QTest::newRow("2156 truncates to 1599") << QSize(2156, 1000) << QSize(1599, 742);
        QTest::newRow("4000x3000") << QSize(4000, 3000) << QSize(1600, 1200);
        QTest::newRow("portrait") << QSize(3000, 4000) << QSize(1200, 1600);
        // The scale is 1600 / 2000 = 0.8, and a width of 1 * 0.8 is cut to 0. The function returns
        // this size as it is; detect() then ends in an exception, as
        // images_too_narrow_to_resize_are_errors checks.
        QTest::newRow("1x2000 loses its width") << QSize(1, 2000) << QSize(0, 1600);
    }
    void reduction()
    {
        QFETCH(QSize, image);
        QFETCH(QSize, work);
        const cv::Size got = reduced_size({image.width(), image.height()});
        QCOMPARE(QSize(got.width, got.height), work);
    }

    // Expected survivors are what OpenCV's dnn::NMSBoxes returned for the same
    // boxes (floor 0.05, IoU 0.45) before the program stopped linking it.
    void nms_keeps_what_opencv_kept_data()
    {
        using Boxes = std::vector<ScoredBox>;
        QTest::addColumn<Boxes>("boxes");
        QTest::addColumn<QList<int>>("kept");
        QTest::newRow("none") << Boxes{} << QList<int>{};
        // The floor is narrowed to float just like the scores, so 0.05f meets it exactly and is
        // dropped. The box a little above it stays, with index 2.
        QTest::newRow("floor is exclusive")
            << Boxes{{0, 0, 10, 10, 0.05f}, {20, 20, 30, 30, 0.04f}, {40, 40, 50, 50, 0.0500001f}} << QList<int>{2};
        QTest::newRow("disjoint, by score")
            << Boxes{{0, 0, 10, 10, 0.3f}, {20, 0, 30, 10, 0.9f}, {40, 0, 50, 10, 0.6f}} << QList<int>{1, 2, 0};
        // The intersection is 5000 and the union 10000, so the IoU of 0.5 exceeds 0.45. The result
        // holds indices into the given list, by falling score, so the survivor is 1 and not 0.
        QTest::newRow("overlap 0.5 suppressed") << Boxes{{0, 0, 100, 100, 0.6f}, {0, 0, 100, 50, 0.8f}} << QList<int>{1};
        // 4500 / 10000 is the threshold itself. Suppression needs a greater overlap, so both stay;
        // the next two rows step to either side of it.
        QTest::newRow("overlap 0.45 kept") << Boxes{{0, 0, 100, 100, 0.9f}, {0, 0, 100, 45, 0.8f}} << QList<int>{0, 1};
        QTest::newRow("overlap 0.46 suppressed") << Boxes{{0, 0, 100, 100, 0.9f}, {0, 0, 100, 46, 0.8f}} << QList<int>{0};
        QTest::newRow("overlap 0.44 kept") << Boxes{{0, 0, 100, 100, 0.9f}, {0, 0, 100, 44, 0.8f}} << QList<int>{0, 1};
        // First against second is 81 / 119 = 0.68 and first against third 64 / 136 = 0.47, both
        // above 0.45. Equal scores must keep the order of the list, or another index would
        // survive.
        QTest::newRow("equal scores: first wins")
            << Boxes{{0, 0, 10, 10, 0.5f}, {1, 1, 11, 11, 0.5f}, {2, 2, 12, 12, 0.5f}} << QList<int>{0};
        // Neighbours overlap by 70 / 130 = 0.54, the outer two by 40 / 160 = 0.25. The middle box
        // falls to the first and may then no longer remove the third, which would go if suppressed
        // boxes still counted.
        QTest::newRow("only kept boxes suppress")
            << Boxes{{0, 0, 10, 10, 0.9f}, {3, 0, 13, 10, 0.8f}, {6, 0, 16, 10, 0.7f}} << QList<int>{0, 2};
        // Two boxes without area would give 0 / 0. They count as a full overlap, so the second
        // falls; against the box that has an area they count as no overlap.
        QTest::newRow("empty boxes are one box")
            << Boxes{{5, 5, 5, 5, 0.9f}, {5, 5, 5, 5, 0.8f}, {0, 0, 10, 10, 0.7f}} << QList<int>{0, 2};
        // The corners are used as given and not put in order. Sorted, the two boxes would be the
        // same and the second would be suppressed.
        QTest::newRow("swapped corners overlap nothing") << Boxes{{10, 10, 0, 0, 0.9f}, {0, 0, 10, 10, 0.8f}}
                                                         << QList<int>{0, 1};
        // The small box lies wholly inside, yet the IoU is just 400 / 10000 = 0.04. The measure is
        // the share of the union, not of the smaller box.
        QTest::newRow("small inside large") << Boxes{{0, 0, 100, 100, 0.9f}, {40, 40, 60, 60, 0.8f}} << QList<int>{0, 1};
        QTest::newRow("touching edges") << Boxes{{0, 0, 10, 10, 0.9f}, {10, 0, 20, 10, 0.8f}} << QList<int>{0, 1};
        // 61.8 / 128.6 = 0.48, so the box at 0.71 removes the one at 0.7. The corners are used
        // with their fractions.
        QTest::newRow("fractional corners")
            << Boxes{{0.5f, 0.25f, 10.75f, 10.5f, 0.7f}, {3.3f, 2.2f, 12.1f, 11.9f, 0.71f}, {100.1f, 0, 110.2f, 5.5f, 0.2f}}
            << QList<int>{1, 2};
        // Three separate groups each leave their best box: 0.9 over 0.06, 0.55 over 0.5, and 0.35
        // over the two at 0.3.
        QTest::newRow("mixed set")
            << Boxes{{0, 0, 50, 50, 0.3f},         {5, 5, 55, 55, 0.35f},  {100, 100, 150, 150, 0.5f},
                     {102, 98, 149, 151, 0.55f},   {0, 0, 50, 50, 0.3f},   {200, 0, 210, 400, 0.06f},
                     {201, 0, 211, 400, 0.9f}}
            << QList<int>{6, 3, 1};
    }
    void nms_keeps_what_opencv_kept()
    {
        QFETCH(std::vector<ScoredBox>, boxes);
        QFETCH(QList<int>, kept);
        // Floor and IoU limit are the program's own constants, so a change of either shows up here
        // as failing rows near the limits.
        const std::vector<int> got = nms_keep(boxes, float(PRE_NMS_CONF), float(NMS_IOU));
        QCOMPARE(QList<int>(got.begin(), got.end()), kept);
    }

    void letterbox_geometry_rounds_half_to_even_data()
    {
        QTest::addColumn<QSize>("work");
        QTest::addColumn<int>("s");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QRect>("placed");  // left, top, nw, nh
        // 640 / 1280 = 0.5 and 853 * 0.5 = 426.5, which goes to the even 426. The margin is (640 -
        // 426) / 2 = 107.
        QTest::newRow("1280x853: 426.5 -> 426") << QSize(1280, 853) << 640 << 0.5 << QRect(0, 107, 640, 426);
        QTest::newRow("1600x1200") << QSize(1600, 1200) << 640 << 0.4 << QRect(0, 80, 640, 480);
        QTest::newRow("portrait 416") << QSize(416, 832) << 416 << 0.5 << QRect(104, 0, 208, 416);
        QTest::newRow("square") << QSize(300, 300) << 416 << 416.0 / 300 << QRect(0, 0, 416, 416);
        // One row of border is left over. 1 / 2 is cut to 0 at the top, so the single grey row
        // lies at the bottom.
        QTest::newRow("odd margin rounds down") << QSize(640, 639) << 640 << 1.0 << QRect(0, 0, 640, 639);
        // 1000 / 400 = 2.5 and 7 * 2.5 = 17.5, which goes to the even 18; left is (1000 - 18) / 2
        // = 491. Together with the row for 426.5 this rules out both plain truncation and rounding
        // halves up.
        QTest::newRow("17.5 -> 18") << QSize(7, 400) << 1000 << 2.5 << QRect(491, 0, 18, 1000);
    }
    void letterbox_geometry_rounds_half_to_even()
    {
        QFETCH(QSize, work);
        QFETCH(int, s);
        QFETCH(double, scale);
        QFETCH(QRect, placed);
        const LetterboxGeometry g = letterbox_geometry({work.width(), work.height()}, s);
        QCOMPARE(g.scale, scale);
        QCOMPARE(QRect(g.left, g.top, g.nw, g.nh), placed);
    }

    // Exact pixels: an 8x4 image needs no resize into an 8x8 input.
    void letterbox_writes_rgb_planes_with_grey_border()
    {
        const int s = 8;
        cv::Mat img(4, 8, CV_8UC3);
        // Each channel depends on the position in its own way, so swapped channels, swapped axes
        // or a shifted row show up as wrong numbers.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                img.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x), uchar(10 + y), uchar(100 + x + y));  // B, G, R
        // No pixel can give -1, so a cell that letterbox() leaves unwritten is noticed.
        std::vector<float> t(3 * s * s, -1.0f);
        const LetterboxGeometry g = letterbox(img, s, t.data());
        QCOMPARE(g.top, 2);
        QCOMPARE(g.left, 0);
        // The planes lie one after another, each row by row. With s = 8, R starts at 0, G at 64
        // and B at 128.
        auto at = [&](int plane, int y, int x) { return t[size_t(plane * s * s + y * s + x)]; };
        for (int y = 0; y < s; ++y) {
            for (int x = 0; x < s; ++x) {
                // The 4 rows of the image start at (8 - 4) / 2 = 2 and so take rows 2 to 5 of the
                // input; iy turns the input row back into the image row.
                const bool inside = y >= 2 && y < 6;
                const int iy = y - 2;
                QCOMPARE(at(0, y, x), inside ? float(100 + x + iy) : 114.0f);  // R
                QCOMPARE(at(1, y, x), inside ? float(10 + iy) : 114.0f);       // G
                QCOMPARE(at(2, y, x), inside ? float(x) : 114.0f);             // B
            }
        }
    }

    void letterbox_places_resized_portrait_in_the_middle()
    {
        const int s = 8;
        const cv::Mat img(6, 3, CV_8UC3, cv::Scalar(1, 2, 3));  // scaled by 4/3 to 4x8
        std::vector<float> t(3 * s * s, -1.0f);
        const LetterboxGeometry g = letterbox(img, s, t.data());
        // The height decides the scale, 8 / 6 = 4/3. The width becomes 3 * 4/3 = 4 and the left
        // margin (8 - 4) / 2 = 2.
        QCOMPARE(QRect(g.left, g.top, g.nw, g.nh), QRect(2, 0, 4, 8));
        for (int y = 0; y < s; ++y) {
            for (int x = 0; x < s; ++x) {
                const bool inside = x >= 2 && x < 6;
                // Interpolating a solid colour gives the same colour again, so exact values can be
                // asked for although the image is resized. Plane 0 holds the red 3 and plane 2 the
                // blue 1.
                QCOMPARE(t[size_t(y * s + x)], inside ? 3.0f : 114.0f);
                QCOMPARE(t[size_t(2 * s * s + y * s + x)], inside ? 1.0f : 114.0f);
            }
        }
    }

    void input_size_comes_from_the_model_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("s");
        QTest::addColumn<int>("grid");
        // The grid is the number of YOLOX cells: 52 * 52 + 26 * 26 + 13 * 13 = 3549 at 416, and 80
        // * 80 + 40 * 40 + 20 * 20 = 8400 at 640.
        QTest::newRow("fixed 416") << QStringLiteral("fixed416") << 416 << 3549;
        QTest::newRow("fixed 640") << QStringLiteral("fixed640") << 640 << 8400;
        QTest::newRow("symbolic -> 640") << QStringLiteral("symbolic") << 640 << 8400;
    }
    void input_size_comes_from_the_model()
    {
        QFETCH(QString, model);
        QFETCH(int, s);
        QFETCH(int, grid);
        REQUIRE_TEST_MODEL(model);
        ModelsDirEnv env(test_model(model));
        Detector det;
        QCOMPARE(det.input_size(), s);
        QCOMPARE(det.layout().rows, qint64(grid));
        QCOMPARE(det.input_name(), QStringLiteral("images"));
        QCOMPARE(det.backend(), QStringLiteral("CPU"));
        // The model reports one person covering the middle half of its input.
        for (int run = 0; run < 2; ++run) {  // the reused input buffer gives the same answer
            const Detections dets = det.detect(solid(s, s));
            QCOMPARE(int(dets.size()), 1);
            QCOMPARE(dets[0].label, QStringLiteral("person"));
            // The float 0.8 widened to double is not the double 0.8; the gap of about 1e-8 is more
            // than QCOMPARE lets pass.
            QCOMPARE(dets[0].conf, double(0.8f));
            // The middle half runs from s / 4 to 3 * s / 4, so from 104 to 312 at input 416. It
            // covers half of each side and therefore 0.25 of the area, as checked next.
            QVERIFY2(near(dets[0].box[0], s / 4.0, 1e-3) && near(dets[0].box[3], 3 * s / 4.0, 1e-3),
                     qPrintable(describe(dets)));
            QVERIFY(near(dets[0].area_ratio, 0.25, 1e-5));
        }
    }

    // Layouts that fit no family, and models whose classes give no label, are
    // refused when loaded, with a message naming what was found.
    void unusable_models_are_refused_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("message");
        const QString coco = QStringLiteral("/coco-yolox-s.onnx");
        // With 85 before 8400 the shape reads as YOLOv8+, which has no objectness column: 85 - 4 =
        // 81 classes. The layout therefore fits, and the refusal comes from the class names, since
        // the COCO list has 80.
        QTest::newRow("1x85x8400: 81 unnamed classes")
            << QStringLiteral("transposed") + coco << "coco-yolox-s.onnx has 81 classes and no class names";
        // One row short of the 8400 cells at input 640. A near fit is refused, because every row's
        // meaning depends on its place in the grids.
        QTest::newRow("8399 rows") << QStringLiteral("short_rows") + coco << "output 1 x 8399 x 85 at input 640 fits no";
        // Four box values and the objectness leave no column for a class.
        QTest::newRow("5 columns") << QStringLiteral("five_cols") + coco << "output 1 x 8400 x 5 at input 640 fits no";
        QTest::newRow("batch of two") << QStringLiteral("batch_two") + coco
                                      << "output 2 x 8400 x 85 at input 640: a detector output of one image";
        QTest::newRow("1x7x13") << QStringLiteral("more/odd-layout.onnx") << "output 1 x 7 x 13 at input 320 fits no";
        QTest::newRow("no class maps to a label")
            << QStringLiteral("more/trees-only.onnx") << "none of the classes of trees-only.onnx (tree, rock) maps";
        QTest::newRow("species without names")
            << QStringLiteral("more/species-unnamed.onnx") << "has 4 classes and no class names; put their names in";
    }
    void unusable_models_are_refused()
    {
        QFETCH(QString, model);
        QFETCH(QString, message);
        REQUIRE_TEST_MODEL("fixed416");
        const QString msg = detector_error_of([&] { Detector det(DetectorOptions{test_model(model)}); });
        QVERIFY2(msg.contains(message), qPrintable(msg));
        // inspect_model() reports through its result what the constructor reports by throwing.
        // Both have to agree, or a model could be offered as usable and then fail to load.
        QVERIFY(!inspect_model(test_model(model)).usable());
    }

    // Solid colour B=200, G=10, R=50. Each probe model scores one box by the
    // mean of its first input plane: blue/255 when fed B,G,R 0..255, red/255
    // when fed R,G,B 0..1. A letterboxed image mixes in the grey border.
    void families_decode_with_their_own_input_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QList<Expected>>("expected");
        const QString P = QStringLiteral("person"), V = QStringLiteral("vehicle"), A = QStringLiteral("animal");
        // The expected scores are 200 / 255 = 0.784 and 50 / 255 = 0.196. Feeding the wrong
        // channel order or value range moves the score far beyond the tolerance of 1e-4.
        const float blue = 200 / 255.0f, red = 50 / 255.0f;
        // A 640x320 image fills just half of the 320x320 input, so the mean lies midway between
        // the colour and the grey 114: 157 for blue and 82 for red. Both integer divisions come
        // out even.
        const float blue_half = (200 + 114) / 2 / 255.0f, red_half = (50 + 114) / 2 / 255.0f;
        QTest::newRow("YOLOX, B,G,R 0..255") << QStringLiteral("families/yolox-probe.onnx") << QSize(320, 320)
                                             << "YOLOX" << QList<Expected>{{P, blue, 80, 80, 240, 240}};
        // The scale is 0.5 and the top margin 80. The input box 80 to 240 maps to x 160 to 480
        // and, with the margin taken off first, to y 0 to 320.
        QTest::newRow("YOLOX letterboxed") << QStringLiteral("families/yolox-probe.onnx") << QSize(640, 320)
                                           << "YOLOX" << QList<Expected>{{P, blue_half, 160, 0, 480, 320}};
        // Results come by falling confidence: the person at 0.8 stands before the animal at 0.9 *
        // 0.196 = 0.176.
        QTest::newRow("YOLOv5, R,G,B 0..1") << QStringLiteral("families/md5-style.onnx") << QSize(320, 320)
                                            << "YOLOv5"
                                            << QList<Expected>{{P, 0.8f, 16, 16, 48, 48}, {A, 0.9f * red, 80, 80, 240, 240}};
        // The person lies wholly in the border and clips to zero height.
        QTest::newRow("YOLOv5 letterboxed") << QStringLiteral("families/md5-style.onnx") << QSize(640, 320)
                                            << "YOLOv5"
                                            << QList<Expected>{{P, 0.8f, 32, 0, 96, 0},
                                                               {A, 0.9f * red_half, 160, 0, 480, 320}};
        QTest::newRow("YOLOv8+, R,G,B 0..1") << QStringLiteral("families/v8-style.onnx") << QSize(320, 320)
                                             << "YOLOv8+"
                                             << QList<Expected>{{V, 0.75f, 240, 16, 304, 80}, {A, red, 80, 80, 240, 240}};
        // 1280 into 320 is a scale of 0.25, so the vehicle at (240, 16, 304, 80) in the input
        // becomes (960, 64, 1216, 320). The decoded boxes are the same as in the row above, before
        // mapping.
        QTest::newRow("YOLOv8+ with a symbolic output") << QStringLiteral("more/v8-symbolic.onnx") << QSize(1280, 1280)
                                                        << "YOLOv8+"
                                                        << QList<Expected>{{V, 0.75f, 960, 64, 1216, 320},
                                                                           {A, red, 320, 320, 960, 960}};
    }
    void families_decode_with_their_own_input()
    {
        QFETCH(QString, model);
        QFETCH(QSize, image);
        QFETCH(QString, family);
        QFETCH(QList<Expected>, expected);
        REQUIRE_TEST_MODEL("fixed416");
        Detector det(DetectorOptions{test_model(model)});
        QCOMPARE(family_name(det.family()), family);
        QCOMPARE(det.input_size(), 320);
        const cv::Mat img(image.height(), image.width(), CV_8UC3, cv::Scalar(200, 10, 50));
        const Detections dets = det.detect(img);
        // The counts have to agree before the loop, which uses one index for both lists.
        QVERIFY2(dets.size() == expected.size(), qPrintable(describe(dets)));
        for (int i = 0; i < dets.size(); ++i) {
            const Detection &d = dets[i];
            const Expected &e = expected[i];
            const QByteArray where = QByteArray::number(i) + ": " + describe(dets).toUtf8();
            QVERIFY2(d.label == e.label && near(d.conf, e.conf, 1e-4), where.constData());
            QVERIFY2(near(d.box[0], e.x1, 1e-2) && near(d.box[1], e.y1, 1e-2) && near(d.box[2], e.x2, 1e-2)
                         && near(d.box[3], e.y2, 1e-2),
                     where.constData());
        }
    }

    // The Windows runtime is the DirectML build. Where DirectML cannot run the
    // model (under Wine the session with it fails, as on a GPU that passes
    // DirectML's set-up but not its graph set-up) the detector falls back to
    // the CPU and still detects.
    void directml_falls_back_to_the_cpu()
    {
#ifndef _WIN32
        QSKIP("only the Windows runtime carries DirectML");
#else
        REQUIRE_TEST_MODEL("fixed416");
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        // ntdll.dll is part of every Windows process, and the one from Wine exports this
        // additional function; its absence means real Windows.
        if (!ntdll || !GetProcAddress(ntdll, "wine_get_version"))
            QSKIP("DirectML may run on this machine; the fall-back is checked under Wine");
        ort_runtime::ensure_loaded();
        // A runtime without DirectML would also end up on the CPU and pass the checks below,
        // without any fall-back having taken place.
        QVERIFY2(ort_runtime::symbol("OrtSessionOptionsAppendExecutionProvider_DML"),
                 "the Windows runtime is not the DirectML build");
        Detector det(DetectorOptions{test_model(QStringLiteral("fixed416/") + MODEL_FILE)});
        QCOMPARE(det.backend(), QStringLiteral("CPU"));
        QCOMPARE(int(det.detect(solid(416, 416)).size()), 1);
#endif
    }

    // Outputs of another element type are converted when they can carry a
    // score, refused by name otherwise; scores that are no probabilities are
    // a fault of the model, never an Empty photo.
    void hostile_outputs_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("refused");  // when loaded
        QTest::addColumn<QString>("fault");    // when run on a photo
        QTest::newRow("double") << "double-out.onnx" << QString() << QString();
        QTest::newRow("float16") << "half-out.onnx" << QString() << QString();
        // The element type is part of what the model declares, so this one is refused while
        // loading and needs no run.
        QTest::newRow("int64") << "int-out.onnx"
                               << "int-out.onnx: the output holds int64 values; float, float16 or double is needed"
                               << QString();
        QTest::newRow("all NaN") << "nan-out.onnx" << QString() << "the model gave a score that is not a number";
        QTest::newRow("objectness 25") << "score-25.onnx" << QString() << "the model gave the score 25; scores run";
        QTest::newRow("objectness inf") << "score-inf.onnx" << QString() << "the model gave the score inf; scores run";
    }
    void hostile_outputs()
    {
        QFETCH(QString, model);
        QFETCH(QString, refused);
        QFETCH(QString, fault);
        REQUIRE_TEST_MODEL("fixed416");
        const QString path = test_model(QStringLiteral("hostile/") + model);
        if (!refused.isEmpty()) {
            // Here the whole text is compared. The faults below are compared by their beginning,
            // as their text goes on.
            QCOMPARE(detector_error_of([&] { Detector det(DetectorOptions{path}); }), refused);
            return;
        }
        Detector det(DetectorOptions{path});
        if (!fault.isEmpty()) {
            QString said;
            try {
                // Should detect() return normally, `said` stays empty and the check below fails,
                // so an empty result for NaN scores is not accepted.
                det.detect(solid(416, 416));
            } catch (const ModelFault &e) {
                said = e.text();
            }
            QVERIFY2(said.startsWith(fault), qPrintable(said));
            // A blank image shows it as well, so the model is refused before any photo.
            const ModelInfo info = inspect_model_here(path);
            QVERIFY2(info.error.contains(QStringLiteral("on a blank image: ") + fault), qPrintable(info.error));
            return;
        }
        const Detections dets = det.detect(solid(416, 416));
        QCOMPARE(int(dets.size()), 1);
        QCOMPARE(dets[0].label, QStringLiteral("person"));
        // The tolerances leave room for the float16 row: the nearest half-precision value to 0.8
        // is about 0.7998. The box gets half a pixel for the same reason.
        QVERIFY2(near(dets[0].conf, 0.8, 1e-3), qPrintable(describe(dets)));
        QVERIFY2(near(dets[0].box[0], 104, 0.5) && near(dets[0].box[3], 312, 0.5), qPrintable(describe(dets)));
        QVERIFY2(inspect_model_here(path).usable(), qPrintable(inspect_model_here(path).error));
    }

    // A model's claim of a giant input is refused from its declared sizes,
    // before a tensor of that size exists; the real number is named.
    void giant_inputs_are_refused_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("message");
        QTest::newRow("12000 px declared") << "input-12000.onnx"
                                           << "input-12000.onnx: input 1 x 3 x 12000 x 12000: sides up to 2048";
        // The graph names no size here, so the number comes from the imgsz metadata and has to
        // meet the same limit as a declared one.
        QTest::newRow("imgsz 40000 on a symbolic input")
            << "imgsz-40000.onnx" << "imgsz-40000.onnx: imgsz [40000, 40000]: sides up to 2048";
        // 4294967936 is 2^32 + 640. Cut to 32 bits it would read 640 and pass, so the limit has to
        // be checked on the full 64-bit number.
        QTest::newRow("2^32 + 640 declared")
            << "input-2p32.onnx" << "input-2p32.onnx: input 1 x 3 x 4294967936 x 4294967936: sides up to 2048";
    }
    void giant_inputs_are_refused()
    {
        QFETCH(QString, model);
        QFETCH(QString, message);
        REQUIRE_TEST_MODEL("fixed416");
        const QString path = test_model(QStringLiteral("hostile/") + model);
        // The constructor itself must throw. A refusal that came later would mean that the input
        // tensor had already been asked for.
        const QString msg = detector_error_of([&] { Detector det(DetectorOptions{path}); });
        QVERIFY2(msg.startsWith(message), qPrintable(msg));
        QVERIFY(!inspect_model_here(path).usable());
    }

    // A model that runs for ever ends within moments of the stop, whether it
    // is being loaded (a symbolic output is learnt by one run) or detecting.
    void stopper_ends_a_run_at_once_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("while_loading");
        QTest::newRow("detecting") << "endless.onnx" << false;
        QTest::newRow("loading") << "endless-symbolic.onnx" << true;
    }
    void stopper_ends_a_run_at_once()
    {
        QFETCH(QString, model);
        QFETCH(bool, while_loading);
        REQUIRE_TEST_MODEL("fixed416");
        // Shared between this thread, which calls stop(), and the detector, which runs under it on
        // the other thread.
        const auto stopper = std::make_shared<RunStopper>();
        const DetectorOptions options{test_model(QStringLiteral("hostile/") + model), false, 1, stopper};
        // For "detecting" the model is loaded here, before the thread starts, so that the stop
        // meets detect(). For "loading" the pointer stays null and the thread builds the detector
        // itself.
        std::unique_ptr<Detector> loaded;
        if (!while_loading)
            loaded = std::make_unique<Detector>(options);
        std::atomic<bool> done{false};
        QString thrown;
        // An exception that leaves a thread's function ends the whole process, so each
        // std::exception is turned into text. RunStopped has its own handler first, to keep a stop
        // apart from a failure. `thrown` needs no lock: it is written before `done` is set and
        // read after join().
        std::thread runner([&] {
            try {
                if (loaded)
                    loaded->detect(solid(416, 416));
                else
                    Detector det(options);
            } catch (const RunStopped &) {
                thrown = QStringLiteral("stopped");
            } catch (const std::exception &e) {
                thrown = QString::fromUtf8(e.what());
            }
            done = true;
        });
        QTest::qWait(300);
        // Still running after 300 ms shows that the model really does not end by itself; otherwise
        // a quick failure could pass for a quick stop.
        QVERIFY(!done.load());
        QElapsedTimer clock;
        clock.start();
        stopper->stop();
        while (!done.load() && clock.elapsed() < 10000)
            QTest::qWait(10);
        // Taken when `done` is seen, so it includes up to about 10 ms of waiting between two
        // looks. The wait gives up after 10 s, well beyond the 2 s allowed below.
        const qint64 took = clock.elapsed();
        runner.join();
        QCOMPARE(thrown, QStringLiteral("stopped"));
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
        // Stopped stays stopped: a later detector of the run cannot start either.
        if (loaded)
            QVERIFY_THROWS_EXCEPTION(RunStopped, loaded->detect(solid(416, 416)));
    }

    // The inspection runs in a child that is ended at its time limit or at a
    // cancel; a cancelled one is not remembered, a timed-out one is.
    void inspection_of_an_endless_model_is_abandoned_data()
    {
        QTest::addColumn<int>("cancel_after_ms");
        QTest::addColumn<QString>("error");
        QTest::newRow("cancelled") << 300 << "endless.onnx: inspection cancelled";
        // -1 switches the cancel off: the callback's first condition is then false at all times,
        // and the limit of 1500 ms given to the inspector has to end the child.
        QTest::newRow("time limit") << -1 << "endless.onnx gave no answer within 1.5 s";
    }
    void inspection_of_an_endless_model_is_abandoned()
    {
        QFETCH(int, cancel_after_ms);
        QFETCH(QString, error);
        REQUIRE_TEST_MODEL("fixed416");
        const QString cli = cli_program();
        if (!QFileInfo::exists(cli))
            QSKIP("brushwick-cli is not built");
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("endless.onnx"));
        // The tag is the name of the row, so the two copies differ in content and what is
        // remembered about one cannot answer for the other.
        unique_copy(test_model(QStringLiteral("hostile/endless.onnx")), path, QTest::currentDataTag());
        // The inspector is a setting of the whole process: the program to start and its time limit
        // in milliseconds. It is cleared at the end of the test for those that follow.
        set_model_inspector(cli, 1500);
        QElapsedTimer clock;
        clock.start();
        // The callback is asked while the child runs, and a true ends the inspection. It reads the
        // same clock that measures the call, so the cancel comes a little after 300 ms.
        const ModelInfo info = inspect_model(path, [&] { return cancel_after_ms >= 0 && clock.elapsed() > cancel_after_ms; });
        const qint64 took = clock.elapsed();
        QVERIFY2(info.error.startsWith(error), qPrintable(info.error));
        // For the cancelled row the bound is 300 + 1000 = 1300 ms, which is below the time limit
        // of 1500 ms; a cancel that was ignored until the limit would fail here.
        QVERIFY2(took < (cancel_after_ms >= 0 ? cancel_after_ms + 1000 : 3000), qPrintable(QString::number(took)));
        // A cancel says something about the caller and nothing about the model, so the next
        // inspection has to run again. A time-out is an answer about the model and is kept.
        QCOMPARE(bool(known_model(path)), cancel_after_ms < 0);
        set_model_inspector(QString());
    }

    // What the child finds is what this process would find.
    void inspection_in_a_child_matches_this_process_data()
    {
        QTest::addColumn<QString>("model");
        QTest::newRow("YOLOX, COCO") << "fixed416/coco-yolox-s.onnx";
        QTest::newRow("YOLOv5, names") << "families/md5-style.onnx";
        QTest::newRow("species, labels file") << "more/species.onnx";
        QTest::newRow("refused layout") << "more/odd-layout.onnx";
    }
    void inspection_in_a_child_matches_this_process()
    {
        QFETCH(QString, model);
        REQUIRE_TEST_MODEL("fixed416");
        const QString cli = cli_program();
        if (!QFileInfo::exists(cli))
            QSKIP("brushwick-cli is not built");
        QTemporaryDir tmp;
        // Spaces and a quote reach the child unchanged.
        const QString path = tmp.filePath(QStringLiteral("a 'model' ") + QFileInfo(model).fileName());
        // One tag for all rows is enough, as each row copies another model.
        unique_copy(test_model(model), path, "child");
        // The names deer, fox and hiker are no labels themselves, so without this file the species
        // model would be refused. It is written before either inspection, so both read the same
        // mapping.
        if (model.startsWith(QLatin1String("more/species")))
            test::write_file(path + QStringLiteral(".labels.json"), R"({"deer": "animal", "fox": "animal", "hiker": "person"})");
        set_model_inspector(cli);
        const ModelInfo child = inspect_model(path);
        set_model_inspector(QString());
        const ModelInfo here = inspect_model_here(path);
        // The fields are compared one by one because each has to cross the process boundary on its
        // own. The row with the refused layout does the same for the error text.
        QCOMPARE(child.error, here.error);
        QCOMPARE(child.file_name, here.file_name);
        QCOMPARE(family_name(child.family), family_name(here.family));
        QCOMPARE(child.input_size, here.input_size);
        QCOMPARE(child.mapping.names, here.mapping.names);
        QCOMPARE(child.mapping.label_of_class, here.mapping.label_of_class);
        QCOMPARE(child.mapping.floors, here.mapping.floors);
        QCOMPARE(child.mapping.coco, here.mapping.coco);
        QCOMPARE(child.mapping.source, here.mapping.source);
    }

    // Sorts, thumbnails and the CLI make and drop detectors on their own
    // threads; one made while another is torn down must still work.
    void detectors_come_and_go_on_many_threads()
    {
        REQUIRE_TEST_MODEL("fixed416");
        const QString model = test_model(QStringLiteral("families/v8-style.onnx"));
        // The threads only count, and the checks follow after the joins: a failing QVERIFY inside
        // the lambda would return from the lambda and not from the test.
        std::atomic<int> failures{0};
        std::atomic<int> detected{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int round = 0; round < 10; ++round) {
                    try {
                        Detector det(DetectorOptions{model, false, 1});
                        const cv::Mat img(320, 320, CV_8UC3, cv::Scalar(200, 10, 50));
                        detected += det.detect(img).isEmpty() ? 0 : 1;
                    } catch (const std::exception &e) {
                        // Caught inside the round, so that one failure neither ends the process
                        // nor the remaining rounds of its thread.
                        qWarning("%s", e.what());
                        ++failures;
                    }
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(failures.load(), 0);
        // 4 threads times 10 rounds. It shows that every detector also found its objects, where
        // the line above shows just that none threw.
        QCOMPARE(detected.load(), 40);
    }

    // Species names come from the model; the labels file beside it maps them.
    void labels_file_maps_class_names_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QByteArray>("labels");  // empty: no file
        QTest::addColumn<QString>("outcome");    // labels found, or the refusal's text
        QTest::addColumn<double>("animal_floor");
        const QString named = QStringLiteral("more/species.onnx");
        const QString unnamed = QStringLiteral("more/species-unnamed.onnx");
        // The species model scores deer at 0.9, fox at 0.7 and hiker at 0.6, so the numbers in an
        // outcome tell which classes were given a label.
        QTest::newRow("names alone map nothing") << named << QByteArray() << "none of the classes of m.onnx (deer, fox, "
                                                                            "hiker, tree) maps"
                                                 << 0.0;
        QTest::newRow("map, tree ignored")
            << named << QByteArray(R"({"deer": "animal", "fox": "animal", "hiker": "person", "tree": "ignore"})")
            << "animal 0.9, animal 0.7, person 0.6" << 0.0;
        QTest::newRow("unmapped names give nothing") << named << QByteArray(R"({"fox": "animal"})") << "animal 0.7"
                                                     << 0.0;
        // The fox at 0.7 is absent because the file gives it no label, not because of the floor.
        // The floor of 0.8 is checked by itself, through mapping().floors.
        QTest::newRow("structured with floors")
            << named << QByteArray(R"({"labels": {"deer": "animal", "hiker": "person"}, "floors": {"animal": 0.8}})")
            << "animal 0.9, person 0.6" << 0.8;
        // A name that equals a label maps to it without a table, whatever its case: "Person"
        // becomes person. The fox and the tree equal none and give nothing.
        QTest::newRow("names from the file, mapped to themselves")
            << unnamed << QByteArray(R"(["animal", "fox", "Person", "tree"])") << "animal 0.9, person 0.6" << 0.0;
        // If the file's list won, class 0 would be called animal and the outcome would show 0.9.
        // With the model's own names kept, only the fox is mapped.
        QTest::newRow("model names win over the file's list")
            << named << QByteArray(R"({"names": ["animal", "b", "c", "d"], "labels": {"fox": "animal"}})")
            << "animal 0.7" << 0.0;
        QTest::newRow("unknown label") << named << QByteArray(R"({"deer": "moose"})")
                                       << "m.onnx.labels.json: \"deer\" maps to \"moose\"" << 0.0;
        // A list of the wrong length is refused as a whole, not used for the classes it happens to
        // reach.
        QTest::newRow("wrong count of names") << unnamed << QByteArray(R"(["animal"])")
                                              << "m.onnx has 4 classes but 1 class names" << 0.0;
        QTest::newRow("not JSON") << named << QByteArray("deer = animal") << "m.onnx.labels.json: not valid JSON"
                                  << 0.0;
    }
    void labels_file_maps_class_names()
    {
        QFETCH(QString, model);
        QFETCH(QByteArray, labels);
        QFETCH(QString, outcome);
        QFETCH(double, animal_floor);
        REQUIRE_TEST_MODEL("fixed416");
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("m.onnx"));
        // The fixed name m.onnx is what the refusal texts quote, and the folder of its own keeps
        // one row's labels file away from the next row's model.
        QVERIFY(QFile::copy(test_model(model), path));
        if (!labels.isEmpty())
            test::write_file(path + QStringLiteral(".labels.json"), labels);
        QString got;
        // Detections and refusals end up in the same string, so a row that expects one of them
        // fails when it gets the other.
        try {
            Detector det(DetectorOptions{path});
            // A missing floor reads as 0.0 here, which is what the rows without floors expect.
            QCOMPARE(det.mapping().floors.value(QStringLiteral("animal"), 0.0), animal_floor);
            QVERIFY(!det.mapping().coco);
            QStringList found;
            for (const Detection &d : det.detect(solid(320, 320)))
                found << QStringLiteral("%1 %2").arg(d.label).arg(d.conf, 0, 'f', 1);
            got = found.join(QStringLiteral(", "));
        } catch (const DetectorError &e) {
            got = e.text();
        }
        QVERIFY2(got.contains(outcome), qPrintable(got));
    }

    void class_names_as_exporters_write_them_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");  // empty with `ok` false: unreadable
        QTest::addColumn<bool>("ok");
        const QStringList three{"animal", "person", "vehicle"};
        QTest::newRow("dict") << "{0: 'animal', 1: 'person', 2: 'vehicle'}" << three << true;
        QTest::newRow("list") << "['animal', 'person', 'vehicle']" << three << true;
        QTest::newRow("JSON quoting, spaces") << " [ \"animal\" ,\"person\",\"vehicle\" ] " << three << true;
        // The key decides the place, not the order in the text, and a number in quotes counts as a
        // number.
        QTest::newRow("dict out of order, quoted keys") << "{'2': 'vehicle', 0: 'animal', 1: 'person'}" << three << true;
        // The list reaches up to the highest key. Keys 0 and 2 give three entries with an empty
        // one between, so that positions stay equal to class numbers.
        QTest::newRow("gap left unnamed") << "{0: 'a', 2: 'c'}" << QStringList{"a", "", "c"} << true;
        // The C++ literal \\' stands for \' in the text, which is a quote inside the name and not
        // its end. The comma before the brace adds no further entry.
        QTest::newRow("escaped quote, trailing comma") << "{0: 'deer\\'s', }" << QStringList{"deer's"} << true;
        // An empty dict can be read and gives an empty list. The rows below give nullopt, which is
        // why `ok` is a column of its own.
        QTest::newRow("empty dict") << "{}" << QStringList() << true;
        QTest::newRow("unclosed") << "{0: 'animal'" << QStringList() << false;
        QTest::newRow("bare words") << "animal, person" << QStringList() << false;
        // The whole text has to be used up; a readable beginning is not enough.
        QTest::newRow("text after the list") << "['a'] x" << QStringList() << false;
        QTest::newRow("key not a number") << "{a: 'b'}" << QStringList() << false;
    }
    void class_names_as_exporters_write_them()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        QFETCH(bool, ok);
        const std::optional<QStringList> got = parse_names(text);
        QCOMPARE(got.has_value(), ok);
        if (ok)
            QCOMPARE(*got, names);
    }

    void layouts_of_the_families_data()
    {
        QTest::addColumn<QList<qint64>>("shape");
        QTest::addColumn<int>("s");
        QTest::addColumn<QString>("metadata");  // "key=value" or empty
        QTest::addColumn<QString>("family");    // empty: refused
        QTest::addColumn<int>("classes");
        using S = QList<qint64>;
        // 3549 is the cell count at 416. Four box values and the objectness leave 85 - 5 = 80
        // classes.
        QTest::newRow("YOLOX 416") << S{1, 3549, 85} << 416 << "" << "YOLOX" << 80;
        // YOLOv5 gives three boxes to a cell, 3 * 8400 = 25200. With the columns equal to those of
        // YOLOX, the number of rows is what tells the two apart.
        QTest::newRow("YOLOv5 640") << S{1, 25200, 85} << 640 << "" << "YOLOv5" << 80;
        // P6 adds a grid of stride 64: 3 * (160 * 160 + 80 * 80 + 40 * 40 + 20 * 20) = 102000
        // rows. The classes are 8 - 5 = 3.
        QTest::newRow("YOLOv5 P6 1280, three classes") << S{1, 102000, 8} << 1280 << "" << "YOLOv5" << 3;
        // Here the columns come before the cells and there is no objectness, so the classes are 84
        // - 4 = 80.
        QTest::newRow("YOLOv8 640 by shape") << S{1, 84, 8400} << 640 << "" << "YOLOv8+" << 80;
        // 5000 is not the 8400 that input 640 would give, so the shape proves nothing by itself.
        // The author entry settles the family, and 7 - 4 = 3 gives the classes.
        QTest::newRow("YOLOv8 by its author, other count")
            << S{1, 7, 5000} << 640 << "author=Ultralytics YOLOv8" << "YOLOv8+" << 3;
        QTest::newRow("YOLOv8 by its imgsz") << S{1, 7, 5000} << 640 << "imgsz=[640, 640]" << "YOLOv8+" << 3;
        QTest::newRow("another author is no sign") << S{1, 7, 5000} << 640 << "author=someone" << "" << 0;
        QTest::newRow("one-class YOLOv8") << S{1, 5, 8400} << 640 << "" << "YOLOv8+" << 1;
        // The imgsz entry that is enough for 1 x 7 x 5000 does not rescue this shape: an output of
        // 300 finished boxes is refused, not read as raw cells.
        QTest::newRow("end-to-end 1x300x6") << S{1, 300, 6} << 640 << "imgsz=640" << "" << 0;
        // 8400 rows belong to input 640, and at 416 there would be 3549. The same shape is right
        // or wrong depending on the input side.
        QTest::newRow("rows of another input size") << S{1, 8400, 85} << 416 << "" << "" << 0;
        QTest::newRow("two dimensions") << S{8400, 85} << 640 << "" << "" << 0;
    }
    void layouts_of_the_families()
    {
        QFETCH(QList<qint64>, shape);
        QFETCH(int, s);
        QFETCH(QString, metadata);
        QFETCH(QString, family);
        QFETCH(int, classes);
        ModelOutput output;
        output.shape.assign(shape.begin(), shape.end());
        output.input_side = s;
        // The text is cut at its first equals sign; section() from field 1 to the end keeps any
        // later ones in the value.
        if (!metadata.isEmpty())
            output.metadata.insert(metadata.section(QLatin1Char('='), 0, 0), metadata.section(QLatin1Char('='), 1));
        QString why;
        const std::optional<OutputLayout> got = match_layout(output, &why);
        QCOMPARE(got ? family_name(got->family) : QString(), family);
        if (got) {
            QCOMPARE(got->classes, classes);
            // The number of floats in the whole output, here with the first dimension 1: for YOLOX
            // at 416 that is 3549 * 85 = 301665.
            QCOMPARE(got->values, shape[1] * shape[2]);
        } else {
            QVERIFY2(why.contains(QStringLiteral("output %1 x %2").arg(shape[0]).arg(shape[1])), qPrintable(why));
        }
    }

    void tiles_cover_the_corners()
    {
        // A tile spans 0.6 of each side, 600 by 300 here. The second one starts at 1000 - 600 =
        // 400 and 500 - 300 = 200, so neighbours share 200 columns or 100 rows, and an object cut
        // by one tile can be whole in the other.
        const std::vector<cv::Rect> t = tile_rects({1000, 500});
        QCOMPARE(int(t.size()), 4);
        QCOMPARE(t[0], cv::Rect(0, 0, 600, 300));
        QCOMPARE(t[3], cv::Rect(400, 200, 600, 300));
    }

    // Views of a 1000x500 image: the whole, and the top-left tile (0,0)-(600,300).
    void views_merge_per_label_data()
    {
        QTest::addColumn<QString>("whole");  // "label conf x1 y1 x2 y2; ..."
        QTest::addColumn<QString>("tile");
        QTest::addColumn<QString>("merged");
        // The tile's box ends at x = 600, an edge of the tile inside the image, so it counts as
        // cut. The box from the whole view that covers it wins in spite of its lower score.
        QTest::newRow("animal cut by the tile's right edge comes out once")
            << "animal 0.6 500 100 700 200" << "animal 0.8 560 100 600 200" << "animal 0.6 500 100 700 200";
        // A cut box is dropped only for a box that covers it. With none, half an animal is better
        // than a missed one.
        QTest::newRow("cut part missed by the whole view stays")
            << "" << "animal 0.8 500 100 600 200" << "animal 0.8 500 100 600 200";
        QTest::newRow("small animal only the tile sees is added")
            << "animal 0.7 100 100 300 250" << "animal 0.4 400 50 420 60"
            << "animal 0.7 100 100 300 250; animal 0.4 400 50 420 60";
        // Neither box is cut, and their IoU is 29700 / 30396 = 0.98, so this is ordinary
        // suppression and the higher score stays.
        QTest::newRow("same animal twice: the surer box")
            << "animal 0.5 100 100 300 250" << "animal 0.9 102 100 300 252" << "animal 0.9 102 100 300 252";
        // The person's box covers the cut animal but has another label, so it takes nothing away.
        // The merged list is again sorted by falling confidence.
        QTest::newRow("labels are merged apart")
            << "person 0.6 500 100 700 200" << "animal 0.8 500 100 600 200"
            << "animal 0.8 500 100 600 200; person 0.6 500 100 700 200";
        // x = 0 is an edge of the tile and of the image too, so nothing is cut there. The IoU is
        // just 3000 / 8000 = 0.375, and both boxes stay.
        QTest::newRow("box at the image edge is whole")
            << "animal 0.6 0 100 80 200" << "animal 0.8 0 100 30 200" << "animal 0.8 0 100 30 200; animal 0.6 0 100 80 200";
    }
    void views_merge_per_label()
    {
        QFETCH(QString, whole);
        QFETCH(QString, tile);
        QFETCH(QString, merged);
        // Empty text gives an empty list, which stands for a view that found nothing. The area
        // ratio is left alone, as these rows do not look at it.
        const auto parse = [](const QString &text) {
            Detections out;
            for (const QString &part : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                const QStringList f = part.split(QLatin1Char(' '), Qt::SkipEmptyParts);
                Detection d;
                d.label = f[0];
                d.conf = f[1].toDouble();
                d.box = {f[2].toDouble(), f[3].toDouble(), f[4].toDouble(), f[5].toDouble()};
                out << d;
            }
            return out;
        };
        // Views and their rectangles belong together by index, and the boxes are already in
        // full-image pixels. The image size is needed to tell an edge of the image from an edge of
        // a tile inside it.
        const Detections got = merge_views({parse(whole), parse(tile)}, {{0, 0, 1000, 500}, {0, 0, 600, 300}}, {1000, 500});
        QStringList text;
        for (const Detection &d : got)
            text << QStringLiteral("%1 %2 %3 %4 %5 %6").arg(d.label).arg(d.conf).arg(d.box[0]).arg(d.box[1]).arg(d.box[2]).arg(d.box[3]);
        QCOMPARE(text.join(QStringLiteral("; ")), merged);
    }

    // The closer look runs the whole image and four tiles and answers in
    // full-image pixels. The probe model reports the middle half of whatever
    // it is shown, so each view leaves its own box where that view lies.
    void closer_look_maps_every_view_to_image_pixels_data()
    {
        QTest::addColumn<int>("side");
        QTest::newRow("500: used as it is") << 500;
        QTest::newRow("2000: tiles cut from the reduced 1600") << 2000;
    }
    void closer_look_maps_every_view_to_image_pixels()
    {
        QFETCH(int, side);
        REQUIRE_TEST_MODEL("fixed416");
        const QString model = test_model(QStringLiteral("families/yolox-probe.onnx"));
        // Without the closer look the work side is just the input side. With it, 0.6 of 534 is
        // 320.4, so a tile still fills the model's 320 pixels.
        QCOMPARE(Detector(DetectorOptions{model}).work_side(), 320);
        Detector det(DetectorOptions{model, true});
        QCOMPARE(det.work_side(), 534);  // 320 / 0.6, rounded up
        DetectTimings t;
        const Detections dets = det.detect(cv::Mat(side, side, CV_8UC3, cv::Scalar(200, 10, 50)), &t);
        // For a side of 500 the whole view gives 125 to 375. A tile of side 300 gives 75 to 225
        // when it starts at 0 and 275 to 425 when it starts at 200. No box reaches its tile's
        // edge, and the overlaps are small, 10000 / 75000 = 0.13 with the first, so all five stay.
        // Their scores are equal, which leaves the order of the views.
        const QList<std::array<double, 4>> boxes = {{125, 125, 375, 375}, {75, 75, 225, 225}, {275, 75, 425, 225},
                                                    {75, 275, 225, 425},  {275, 275, 425, 425}};
        QVERIFY2(dets.size() == boxes.size(), qPrintable(describe(dets)));
        for (int i = 0; i < dets.size(); ++i) {
            for (int k = 0; k < 4; ++k)
                QVERIFY2(near(dets[i].box[size_t(k)], boxes[i][size_t(k)] * side / 500, 0.01), qPrintable(describe(dets)));
            // The whole view covers 0.5 * 0.5 = 0.25 of the image, a tile's box (0.6 * 0.5)
            // squared = 0.09. The ratio refers to the full image, not to the tile.
            QVERIFY(near(dets[i].area_ratio, i == 0 ? 0.25 : 0.09, 1e-4));
            QVERIFY(near(dets[i].conf, 200 / 255.0, 1e-4));
        }
        QVERIFY(t.infer_ms > 0);
    }

    // Cached results belong to one identity: a model file replaced under the
    // same name (even at the same size and time), a changed labels file or
    // the closer look each give another.
    void model_identity_follows_file_and_mode()
    {
        REQUIRE_TEST_MODEL("fixed416");
        QTemporaryDir tmp;
        const QString path = tmp.filePath(QStringLiteral("cam.onnx"));
        QVERIFY(QFile::copy(test_model(QStringLiteral("fixed416/coco-yolox-s.onnx")), path));
        const QString first = model_identity(path, false);
        // The parts checked are the file name, a hash of the content, the family with its
        // revision, and the engine's revision at the end. A change of decoding that raises one of
        // the revisions thus separates new results from cached ones.
        QVERIFY2(first.startsWith(QStringLiteral("cam.onnx|sha256:")) && first.contains(QStringLiteral("YOLOX-r2"))
                     && first.endsWith(QLatin1Char('@') + ENGINE_REV),
                 qPrintable(first));
        // Asked twice, the answer must not vary, or a cached result would never be found again.
        QCOMPARE(model_identity(path, false), first);
        QVERIFY(model_identity(path, true) != first);

        // Retrained: same size, other content, its time set back.
        const QDateTime time = QFileInfo(path).lastModified();
        QByteArray bytes = read_bytes(path);
        // The four bytes are the float 0.8 in little-endian order, 0x3F4CCCCD. Finding them
        // exactly once shows that the file was read and that the replacement changes one constant
        // and nothing else; four bytes for four keep the size.
        const QByteArray conf_08("\xcd\xcc\x4c\x3f", 4);
        QCOMPARE(bytes.count(conf_08), 1);
        bytes.replace(conf_08, QByteArray("\x33\x33\x33\x3f", 4));  // 0.7
        {
            // setFileTime() needs an open file, and the block closes it before the identity is
            // asked for again. ReadWrite does not truncate, so the bytes are overwritten in place.
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QCOMPARE(f.write(bytes), qint64(bytes.size()));
            QVERIFY(f.setFileTime(time, QFileDevice::FileModificationTime));
        }
        // Without equal times the new identity below could come from the date, and the test would
        // not show that the content is looked at.
        QCOMPARE(QFileInfo(path).lastModified(), time);
        const QString retrained = model_identity(path, false);
        QVERIFY(retrained != first);

        // Same size, other content, other time.
        QVERIFY(QFile::remove(path));
        // QFile::copy() does not overwrite an existing file, hence the removal before it.
        QVERIFY(QFile::copy(test_model(QStringLiteral("fixed640/coco-yolox-s.onnx")), path));
        const QString replaced = model_identity(path, false);
        QVERIFY(replaced != first && replaced != retrained);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        // Only touched: the same content, the same results.
        const QString touched = model_identity(path, false);
        QCOMPARE(touched, replaced);
        test::write_file(path + QStringLiteral(".labels.json"), R"({"floors": {"animal": 0.7}})");
        // The file sets a floor and maps no name, yet that alone must give another identity.
        // model_identity() is asked about the same model as just before, so the labels file is the
        // one difference.
        QVERIFY(model_identity(path, false) != touched);
        QCOMPARE(model_display_name(path), QStringLiteral("cam.onnx"));
    }

    void models_are_found_by_name_or_path()
    {
        REQUIRE_TEST_MODEL("fixed416");
        ModelsDirEnv env(test_model(QStringLiteral("families")));
        const QString dir = test_model(QStringLiteral("families"));
        // Full paths sorted by file name. The order matters, as the default model is picked from
        // it when the usual file is absent.
        QCOMPARE(model_files(), (QStringList{join_path(dir, QStringLiteral("md5-style.onnx")),
                                             join_path(dir, QStringLiteral("v8-style.onnx")),
                                             join_path(dir, QStringLiteral("yolox-probe.onnx"))}));
        // Without the usual file the first by name is the default.
        QCOMPARE(available_model(), std::optional<QString>(join_path(dir, QStringLiteral("md5-style.onnx"))));
        QCOMPARE(resolve_model(QStringLiteral("v8-style")), std::optional<QString>(join_path(dir, QStringLiteral("v8-style.onnx"))));
        QCOMPARE(resolve_model(QStringLiteral("v8-style.onnx")), resolve_model(QStringLiteral("v8-style")));
        const QString elsewhere = test_model(QStringLiteral("more/species.onnx"));
        // An absolute path outside the models folder is accepted as it stands.
        QCOMPARE(resolve_model(elsewhere), std::optional<QString>(elsewhere));
        QVERIFY(!resolve_model(QStringLiteral("missing")));
        QVERIFY(!resolve_model(QStringLiteral("more/species.onnx")));  // relative paths are not names

        const ModelInfo info = inspect_model(join_path(dir, QStringLiteral("md5-style.onnx")));
        QVERIFY2(info.usable(), qPrintable(info.error));
        QCOMPARE(info.input_size, 320);
        // The names stored in this model equal the labels, so each label lists itself as its
        // source and no labels file is needed.
        QCOMPARE(info.mapping_text(), QStringLiteral("animal <- animal; person <- person; vehicle <- vehicle"));
    }

    // The scene model's rows, in 416x416 input pixels:
    //   person 0.9 (144,144,272,272); car 0.9 (56,56,120,120) and truck 0.8
    //   (58,58,122,122) on it; person 0.7 (56,56,120,120); boat 0.59 and boat
    //   0.75x0.8 (336,16,368,48); dog 0.5 over bird 0.4 (96,0,128,32); a row at
    //   0.2x0.2; traffic light 0.95; horse 0.65 (336,336,464,464); person/car
    //   tie 0.55 (184,352,200,368).
    void scene_decoding_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<double>("tol");
        QTest::addColumn<QList<Expected>>("expected");
        // Why seven rows remain: suppression works within a label, so the truck (IoU 0.88) falls
        // to the car, the boat at 0.59 to the one at 0.6 and the bird to the dog, while the person
        // on the car's place stays. 0.2 * 0.2 = 0.04 lies under the floor of 0.05, a traffic light
        // has no label, and the tie between person and car goes to the person.
        const QString P = QStringLiteral("person"), V = QStringLiteral("vehicle"), A = QStringLiteral("animal");
        // Multiplied in single precision because scene_decoding compares confidences with ==; a
        // literal 0.6f could differ in the last bit.
        const float boat = 0.75f * 0.8f;

        // Same frame as the input: the horse is clipped at the right and bottom.
        QTest::newRow("416x416 identity") << QSize(416, 416) << 1e-3
                                          << QList<Expected>{{P, 0.9f, 144, 144, 272, 272},
                                                             {V, 0.9f, 56, 56, 120, 120},
                                                             {P, 0.7f, 56, 56, 120, 120},
                                                             {A, 0.65f, 336, 336, 416, 416},
                                                             {V, boat, 336, 16, 368, 48},
                                                             {P, 0.55f, 184, 352, 200, 368},
                                                             {A, 0.5f, 96, 0, 128, 32}};
        // Scale 0.5, top offset 104: boxes in the border clip to zero height.
        QTest::newRow("832x416 letterboxed") << QSize(832, 416) << 1e-3
                                             << QList<Expected>{{P, 0.9f, 288, 80, 544, 336},
                                                                {V, 0.9f, 112, 0, 240, 32},
                                                                {P, 0.7f, 112, 0, 240, 32},
                                                                {A, 0.65f, 672, 416, 832, 416},
                                                                {V, boat, 672, 0, 736, 0},
                                                                {P, 0.55f, 368, 416, 400, 416},
                                                                {A, 0.5f, 192, 0, 256, 0}};
        // Reduced to 1600x800 (x0.4), letterbox scale 0.26, top 104; mapped back x2.5.
        auto m = [](double v, double off) { return (v - off) / 0.26 * 2.5; };
        // The picture fills input rows 104 to 312, so edges above that clip to 0 and edges below
        // it to 2000. The first person starts at x = 144 / 0.26 * 2.5 = 1384.6 and y = 40 / 0.26 *
        // 2.5 = 384.6. Two scalings in a row are the reason for the wider tolerance.
        QTest::newRow("4000x2000 reduced")
            << QSize(4000, 2000) << 0.05
            << QList<Expected>{{P, 0.9f, m(144, 0), m(144, 104), m(272, 0), m(272, 104)},
                               {V, 0.9f, m(56, 0), 0, m(120, 0), m(120, 104)},
                               {P, 0.7f, m(56, 0), 0, m(120, 0), m(120, 104)},
                               {A, 0.65f, m(336, 0), 2000, 4000, 2000},
                               {V, boat, m(336, 0), 0, m(368, 0), 0},
                               {P, 0.55f, m(184, 0), 2000, m(200, 0), 2000},
                               {A, 0.5f, m(96, 0), 0, m(128, 0), 0}};
    }
    void scene_decoding()
    {
        QFETCH(QSize, image);
        QFETCH(double, tol);
        QFETCH(QList<Expected>, expected);
        REQUIRE_TEST_MODEL("scene416");
        ModelsDirEnv env(test_model(QStringLiteral("scene416")));
        Detector det;
        const Detections dets = det.detect(solid(image.width(), image.height()));
        QVERIFY2(dets.size() == expected.size(), qPrintable(describe(dets)));
        for (int i = 0; i < dets.size(); ++i) {
            const Detection &d = dets[i];
            const Expected &e = expected[i];
            const QByteArray where = QByteArray::number(i) + ": " + describe(dets).toUtf8();
            QVERIFY2(d.label == e.label, where.constData());
            // Single-precision score widened without change.
            QVERIFY2(d.conf == double(e.conf), where.constData());
            QVERIFY2(near(d.box[0], e.x1, tol) && near(d.box[1], e.y1, tol) && near(d.box[2], e.x2, tol)
                         && near(d.box[3], e.y2, tol),
                     where.constData());
            // The tolerance above would let a corner lie slightly outside the image. This holds
            // the clipping to the exact bounds.
            QVERIFY(d.box[0] >= 0 && d.box[2] <= image.width() && d.box[1] >= 0 && d.box[3] <= image.height());
        }
    }

    // The ratio is taken in the work image and survives the mapping to full size.
    void area_ratio_of_clipped_and_border_boxes()
    {
        REQUIRE_TEST_MODEL("scene416");
        ModelsDirEnv env(test_model(QStringLiteral("scene416")));
        Detector det;
        const Detections square = det.detect(solid(416, 416));
        // The indices 0, 3 and 6 below rely on the full list of seven in the order that
        // scene_decoding checks.
        QVERIFY(square.size() == 7);
        QVERIFY(near(square[0].area_ratio, 128.0 * 128 / (416 * 416), 1e-6));
        QVERIFY(near(square[3].area_ratio, 80.0 * 80 / (416 * 416), 1e-6));  // clipped horse

        // Both sizes are twice as wide as high and fill the same part of the input, so one set of
        // ratios fits both. The person is 128 input pixels wide, 256 at 832x416, which gives 65536
        // / 346112 = 0.189.
        for (const QSize &size : {QSize(832, 416), QSize(4000, 2000)}) {
            const Detections dets = det.detect(solid(size.width(), size.height()));
            QVERIFY(dets.size() == 7);
            QVERIFY(near(dets[0].area_ratio, 256.0 * 256 / (832 * 416), 1e-5));
            QCOMPARE(dets[3].area_ratio, 0.0);  // horse wholly in the border
            QCOMPARE(dets[6].area_ratio, 0.0);  // dog wholly in the border
        }
    }

    void images_too_narrow_to_resize_are_errors_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::newRow("1x2000: reduced width 0") << QSize(1, 2000);
        // No side exceeds 1600, so the reduction leaves this image alone. The letterbox scale 416
        // / 1500 = 0.28 then rounds the width of 1 to 0, a later step than in the row above.
        QTest::newRow("1x1500: letterbox width 0") << QSize(1, 1500);
        QTest::newRow("empty image") << QSize(0, 0);
    }
    void images_too_narrow_to_resize_are_errors()
    {
        QFETCH(QSize, image);
        REQUIRE_TEST_MODEL("fixed416");
        ModelsDirEnv env(test_model(QStringLiteral("fixed416")));
        Detector det;
        // An empty cv::Mat is what stands for an image without pixels.
        const cv::Mat img = image.isEmpty() ? cv::Mat() : solid(image.width(), image.height());
        // thrown_message() takes any std::exception, because the text is not fixed; what counts is
        // that such an image is not reported as one without detections.
        const QString msg = thrown_message([&] { det.detect(img); });
        QVERIFY(!msg.isEmpty());
        // The detector stays usable for the next photo.
        QCOMPARE(int(det.detect(solid(416, 416)).size()), 1);
    }

    void decode_image_local_files_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("decodes");
        QByteArray png;
        {
            // Unequal sides reveal swapped width and height, and three different channel values
            // reveal a wrong channel order.
            QImage img(17, 9, QImage::Format_RGB32);
            img.fill(QColor(10, 20, 30));
            QBuffer buf(&png);
            buf.open(QIODevice::WriteOnly);
            img.save(&buf, "PNG");
        }
        QTest::newRow("png") << png << true;
        QTest::newRow("empty file") << QByteArray() << false;
        QTest::newRow("text named like a photo") << QByteArray("hello, not a photo\n") << false;
        // Half a file has to give no image at all, not a partly filled one.
        QTest::newRow("truncated png") << png.left(png.size() / 2) << false;
    }
    void decode_image_local_files()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, decodes);
        QTemporaryDir tmp;
        // Characters that a narrow-path decoder would mangle.
        const QString path = tmp.filePath(QStringLiteral("Wildkamera Ä 鹿 #1.jpg"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        // The PNG row is stored under a .jpg name as well, so it shows that the content decides
        // the format and not the extension.
        const std::optional<cv::Mat> img = decode_image(path);
        QCOMPARE(img.has_value(), decodes);
        if (decodes) {
            QCOMPARE(img->type(), CV_8UC3);
            QCOMPARE(QSize(img->cols, img->rows), QSize(17, 9));
            QCOMPARE(img->at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));  // B, G, R
        }
        // A missing file gives nullopt, just like one that cannot be decoded; the caller needs no
        // check of its own and no handler.
        QVERIFY(!decode_image(tmp.filePath(QStringLiteral("vanished.jpg"))));
        QVERIFY(!decode_image(tmp.path()));  // a folder
    }

    void decode_image_edge_files_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");  // invalid: no image
        QTest::newRow("zero bytes") << QStringLiteral("edge_zero_bytes.jpg") << QSize();
        QTest::newRow("text") << QStringLiteral("edge_not_an_image.jpg") << QSize();
        // QSize(0, 0) is valid but empty, while QSize() is (-1, -1) and invalid. The first means
        // that the file must decode and its size is not compared, the second that it must not
        // decode.
        QTest::newRow("greyscale") << QStringLiteral("edge_greyscale_1channel.jpg") << QSize(0, 0);
        QTest::newRow("16-bit png") << QStringLiteral("edge_16bit_rgb.png") << QSize(2592, 1944);
        QTest::newRow("cmyk") << QStringLiteral("edge_cmyk.jpg") << QSize(0, 0);
        QTest::newRow("png named .JPG") << QStringLiteral("edge_png_data_with_jpg_extension.JPG") << QSize(1603, 1203);
        QTest::newRow("tiff") << QStringLiteral("edge_tiff_lzw.tif") << QSize(2048, 1536);
        QTest::newRow("bmp") << QStringLiteral("edge_bmp24.bmp") << QSize(2048, 1536);
        // libjpeg would fill the missing tail with grey; its warning makes it no image.
        QTest::newRow("truncated jpeg") << QStringLiteral("edge_truncated.jpg") << QSize();
    }
    void decode_image_edge_files()
    {
        BW_REQUIRE_SHARED();
        QFETCH(QString, file);
        QFETCH(QSize, size);
        const std::optional<cv::Mat> img = decode_image(test::shared_dir() + QStringLiteral("/data/edge/") + file);
        QCOMPARE(img.has_value(), size.isValid());
        if (img) {
            // Greyscale, 16-bit and CMYK sources must all come out with three channels of 8 bits,
            // the form that letterbox() is given in these tests.
            QCOMPARE(img->type(), CV_8UC3);
            if (!size.isEmpty())
                QCOMPARE(QSize(img->cols, img->rows), size);
        }
    }

    // Boxes are drawn over a QImageReader decode with auto-transform; both must
    // see the same turned frame.
    void decode_image_applies_exif_orientation_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("shown");
        // Orientations 6 and 8 are quarter turns, so a decoder that ignored the tag would return
        // width and height swapped. The sizes listed are those after the turn.
        QTest::newRow("orientation 6") << QStringLiteral("edge_exif_orientation6.jpg") << QSize(2048, 1536);
        QTest::newRow("orientation 8") << QStringLiteral("edge_exif_orientation8.jpg") << QSize(1920, 1080);
    }
    void decode_image_applies_exif_orientation()
    {
        BW_REQUIRE_SHARED();
        QFETCH(QString, file);
        QFETCH(QSize, shown);
        const QString path = test::shared_dir() + QStringLiteral("/data/edge/") + file;
        QImageReader reader(path);
        // QImageReader does not turn the picture unless it is told to.
        reader.setAutoTransform(true);
        const QImage viewed = reader.read();
        QVERIFY(!viewed.isNull());
        QCOMPARE(viewed.size(), shown);
        const std::optional<cv::Mat> img = decode_image(path);
        QVERIFY(img);
        QCOMPARE(QSize(img->cols, img->rows), viewed.size());
    }

    // The nano development model finds no person in the three person+vehicle
    // photos (motion blur, dusk), so those rows ask for their vehicle; two clear
    // animal photos check the animal classes.
    void real_model_finds_labelled_objects_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("label");
        QTest::newRow("trap_042 vehicle") << QStringLiteral("trap_042.jpg") << QStringLiteral("vehicle");
        QTest::newRow("trap_070 person+vehicle") << QStringLiteral("trap_070.jpg") << QStringLiteral("vehicle");
        QTest::newRow("trap_074 animal") << QStringLiteral("trap_074.jpg") << QStringLiteral("animal");
        // Wider than 1600, so this photo goes through the reduction and its boxes are mapped back
        // to full size before the bounds are checked.
        QTest::newRow("trap_082 animal, 5152 wide") << QStringLiteral("trap_082.JPG") << QStringLiteral("animal");
    }
    void real_model_finds_labelled_objects()
    {
        BW_REQUIRE_SHARED();
        QFETCH(QString, file);
        QFETCH(QString, label);
        const QString models = test::shared_dir() + QStringLiteral("/models/yolox-nano");
        if (!QFile::exists(models + QStringLiteral("/coco-yolox-s.onnx")))
            QSKIP("nano model absent");
        ModelsDirEnv env(models);
        // Built while the guard above points to the nano model, since the default constructor
        // looks the model up through the variable. Later rows use the loaded detector, whatever
        // the variable held in between.
        static std::unique_ptr<Detector> det;  // loaded once for all rows
        if (!det)
            det = std::make_unique<Detector>();
        QCOMPARE(det->input_size(), 416);
        const std::optional<cv::Mat> img = decode_image(test::shared_dir() + QStringLiteral("/data/traps/") + file);
        QVERIFY(img);
        const Detections dets = det->detect(*img);
        // The comparison makes the order one of falling confidence, with equal values allowed.
        QVERIFY(std::is_sorted(dets.begin(), dets.end(),
                               [](const Detection &a, const Detection &b) { return a.conf > b.conf; }));
        // One detection of the label at 0.25 or more is enough; further finds of a real model on a
        // real photo are not held against it.
        const bool found = std::any_of(dets.begin(), dets.end(), [&](const Detection &d) {
            return d.label == label && d.conf >= 0.25;
        });
        QVERIFY2(found, qPrintable(label + QStringLiteral(" not found: ") + describe(dets)));
        for (const Detection &d : dets) {
            // Corners must be in order and inside the photo, but a box may have no width or
            // height, as clipping can leave such boxes.
            QVERIFY(d.box[0] >= 0 && d.box[0] <= d.box[2] && d.box[2] <= img->cols);
            QVERIFY(d.box[1] >= 0 && d.box[1] <= d.box[3] && d.box[3] <= img->rows);
            QVERIFY(d.area_ratio >= 0 && d.area_ratio <= 1);
        }
    }
};

QTEST_GUILESS_MAIN(TestDetector)
#include "test_detector.moc"
