/*
 * Tests a review dialog for photos and clips, the canvas it draws on, and the helpers that decode
 * a picture, word a verdict and size the window. Dialog tests pass in paths and an information
 * function that reads the Reviewer table. Keys enter through press(), a category key comes back as
 * sig_reclassified, the connected handler changes the table during that signal, and the info line
 * is then read from the changed table. Canvas tests set a picture, its full size and boxes
 * directly, and compare the resulting rectangles or grabbed pixels. The four photos from
 * initTestCase() are shared, so a test that removes a file works on a copy.
 */
#include "ui/image_review.h"

#include "core/verdict/categories.h"
#include "core/base/i18n.h"
#include "core/media/image_decode.h"
#include "test_support.h"
#include "core/base/settings.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFontMetricsF>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QScreen>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <tuple>

// Lets a list of detections be a column type in the data tables. The macro has to stand outside
// any namespace and before its first use.
Q_DECLARE_METATYPE(bw::Detections)

using namespace bw;

namespace {

// Separates the parts of the info line with two blanks on each side of the dot. The key hints
// below it use single blanks, so the two are not interchangeable.
const QString SEP = QStringLiteral("  \u00b7  ");

// The label holds the photo's information on its first line and the key hints after it, so most
// checks cut off the rest.
QString first_line(const QLabel *label)
{
    return label->text().section(QLatin1Char('\n'), 0, 0);
}

// Compares each channel by itself and ignores alpha. The tolerance is needed for photos that went
// through JPEG and scaling, which shift colours slightly.
bool near_color(QColor got, QColor want, int tol)
{
    return std::abs(got.red() - want.red()) <= tol && std::abs(got.green() - want.green()) <= tol &&
           std::abs(got.blue() - want.blue()) <= tol;
}

// The box is given by two corners, not by a corner and a size, in pixels of the full-size photo.
// The frame time keeps its default; clip tests set it afterwards.
Detection det(const QString &label, double conf, double x1, double y1, double x2, double y2)
{
    Detection d;
    d.label = label;
    d.conf = conf;
    d.box = {x1, y1, x2, y2};
    return d;
}

QPixmap solid(int w, int h, QColor c)
{
    // A new QPixmap has undefined content, so it must be filled before it can serve as an expected
    // colour.
    QPixmap pm(w, h);
    pm.fill(c);
    return pm;
}

// Stands in for the main window: answers from a table and records
// reclassifications in it synchronously, as the real handler does.
struct Reviewer {
    // Keyed by the photo's path. The functions below read and write this same table, which is how
    // a reclassification reaches the info line.
    QHash<QString, ReviewInfo> infos;
    QStringList emitted;  // "index:category"

    // The returned function keeps a pointer to this object and looks into the table at each call,
    // so later changes are seen. The Reviewer must outlive the dialog, which is why tests declare
    // it first.
    ReviewInfoFn info_fn()
    {
        return [this](const QString &path) -> std::optional<ReviewInfo> {
            const auto it = infos.constFind(path);
            // An unknown photo gives no value rather than a default entry, and the dialog then
            // shows a dash for the category.
            if (it == infos.constEnd())
                return std::nullopt;
            return *it;
        };
    }

    void attach(ImageReviewDialog &dlg, const QStringList &paths)
    {
        // The dialog is also the context object, so the connection ends with it. The paths are
        // copied into the handler because it runs long after this call has returned.
        QObject::connect(&dlg, &ImageReviewDialog::sig_reclassified, &dlg,
                         [this, paths](const QString &path, const QString &cat) {
                             // A path outside the list would be recorded with index -1, and a
                             // repeated path with its first position.
                             emitted << QStringLiteral("%1:%2").arg(paths.indexOf(path)).arg(cat);
                             // Indexing creates the entry if the photo was unknown, so it has a
                             // category from then on.
                             infos[path].category = cat;
                         });
    }
};

// Takes text such as "Ctrl+Shift+E" and sends a press and a release straight to the widget, so the
// keyboard focus does not matter. Only the first combination of a sequence is used.
void press(QWidget *w, const QString &combo)
{
    const QKeyCombination kc = QKeySequence(combo)[0];
    QTest::keyClick(w, kc.key(), kc.keyboardModifiers());
}

}  // namespace

class TestImageReview : public QObject {
    Q_OBJECT

private:
    // One folder for the whole run, deleted together with the test object.
    QTemporaryDir tmp;
    QStringList photos;  // four small photos p0.jpg .. p3.jpg

    // Zero gives an empty list, which the opening test uses for its empty row.
    QStringList first(int n) const { return photos.mid(0, n); }

private slots:
    // Runs once before all tests, unlike init(), so the photos are written a single time.
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        const QColor colors[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
        for (int i = 0; i < 4; ++i) {
            const QString p = tmp.filePath(QStringLiteral("p%1.jpg").arg(i));
            QImage img(64, 48, QImage::Format_RGB32);
            img.fill(colors[i]);
            QVERIFY(img.save(p, "JPG"));
            photos << p;
        }
    }

    void opening_position_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("expected");
        // With three photos the valid indices are 0 to 2, so 5 is cut to 2 and, in the next row,
        // -2 is raised to 0. An empty list has no valid index and reports -1.
        QTest::newRow("index past the end shows the last") << 3 << 5 << 2;
        QTest::newRow("negative index shows the first") << 3 << -2 << 0;
        QTest::newRow("index inside") << 4 << 1 << 1;
        QTest::newRow("empty sequence") << 0 << 0 << -1;
    }

    void opening_position()
    {
        QFETCH(int, count);
        QFETCH(int, index);
        QFETCH(int, expected);
        Reviewer r;
        ImageReviewDialog dlg(first(count), index, r.info_fn());
        QCOMPARE(dlg.current_index(), expected);
        if (expected >= 0) {
            const QString name = QStringLiteral("p%1.jpg").arg(expected);
            // The position shown counts from one, so index 2 of three reads 3/3. Only the start is
            // compared, because the table is empty here and the rest of the line describes an
            // unknown photo.
            QVERIFY(first_line(dlg.info_label()).startsWith(QStringLiteral("%1/%2%3%4").arg(expected + 1).arg(count).arg(SEP, name)));
            QCOMPARE(dlg.windowTitle(), QStringLiteral("Review - ") + name);
            QVERIFY(!dlg.review_canvas()->picture().isNull());
        }
    }

    // Keys by code alone: modifiers make no difference; arrows wrap around,
    // reclassification moves on but never past the last photo.
    void keys_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("emitted");
        QTest::addColumn<int>("final_index");

        QTest::newRow("left on the first wraps to the last") << 0 << QStringList{"Left"} << QStringList{} << 3;
        QTest::newRow("right on the last wraps to the first") << 3 << QStringList{"Right"} << QStringList{} << 0;
        // Goes 1, 2, 3 and back to 2.
        QTest::newRow("arrows step both ways") << 1 << QStringList{"Right", "Right", "Left"} << QStringList{} << 2;
        QTest::newRow("P on the second moves to the third")
            << 1 << QStringList{"P"} << QStringList{"1:person"} << 2;
        QTest::newRow("E on the last stays there") << 3 << QStringList{"E"} << QStringList{"3:empty"} << 3;
        // Each key reclassifies the photo shown and moves on, so the four keys hit photos 0 to 3
        // in turn. The last one has no successor and stays.
        QTest::newRow("modifiers ignored")
            << 0 << QStringList{"Ctrl+A", "Shift+P", "Alt+V", "Ctrl+Shift+E"}
            << QStringList{"0:animal", "1:person", "2:vehicle", "3:empty"} << 3;
        // A moves from 2 to 3; V and then P both act on photo 3, so it is reported twice and ends
        // as a person.
        QTest::newRow("no wrap-around when reclassifying")
            << 2 << QStringList{"A", "V", "P"} << QStringList{"2:animal", "3:vehicle", "3:person"} << 3;
        // Nothing means no move and no reclassification: 1 is a zoom key and does change the
        // canvas.
        QTest::newRow("other keys do nothing")
            << 1 << QStringList{"B", "R", "Up", "Down", "Space", "1"} << QStringList{} << 1;
    }

    void keys()
    {
        QFETCH(int, start);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, emitted);
        QFETCH(int, final_index);

        Reviewer r;
        for (const QString &p : photos)
            r.infos.insert(p, ReviewInfo{CAT_REVIEW, 0.42, {}});
        ImageReviewDialog dlg(photos, start, r.info_fn());
        // Connected before any key is pressed, so the table already holds the new category when
        // the dialog reads it again. The spy beside it counts signals independently of the table.
        r.attach(dlg, photos);
        QSignalSpy spy(&dlg, &ImageReviewDialog::sig_reclassified);

        for (const QString &k : keys)
            press(&dlg, k);

        QCOMPARE(r.emitted, emitted);
        QCOMPARE(spy.count(), emitted.size());
        QCOMPARE(dlg.current_index(), final_index);

        // The line reads the information function again, so a photo
        // reclassified in place shows its new category at once.
        const QString shown = photos.at(final_index);
        const QString name = QFileInfo(shown).fileName();
        // Worked out by the same helper the dialog's text should match. It may be empty, and then
        // the separator before it has to be missing as well.
        const QString decided = deciding_text(r.infos[shown]);
        QCOMPARE(first_line(dlg.info_label()),
                 QStringLiteral("%1/4").arg(final_index + 1) + SEP + name + SEP +
                     bw::tr(category_info(r.infos[shown].category)->tab_key) + SEP + QStringLiteral("Confidence 0.42") +
                     (decided.isEmpty() ? QString() : SEP + decided));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Review - ") + name);
    }

    void key_held_down_repeats()
    {
        Reviewer r;
        ImageReviewDialog dlg(photos, 0, r.info_fn());
        // The event is built by hand because keyClick() sends ordinary presses without the
        // auto-repeat flag. Two repeats with no release between them step from 0 to 2.
        for (int i = 0; i < 2; ++i) {
            QKeyEvent ev(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier, QString(), /*autorep=*/true);
            QApplication::sendEvent(&dlg, &ev);
        }
        QCOMPARE(dlg.current_index(), 2);
    }

    void empty_sequence()
    {
        Reviewer r;
        ImageReviewDialog dlg({}, 0, r.info_fn());
        QSignalSpy spy(&dlg, &ImageReviewDialog::sig_reclassified);
        // The dialog has to be visible first, or the check that Escape hides it would pass without
        // proving anything.
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // Both arrows wrap around by the number of photos, so with none of them this is the edge
        // case for the stepping as well as for the category keys.
        for (const char *k : {"A", "P", "V", "E", "Left", "Right"})
            press(&dlg, QString::fromLatin1(k));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(dlg.current_index(), -1);
        QCOMPARE(dlg.info_label()->text(), QString());
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Review"));
        QVERIFY(dlg.review_canvas()->picture().isNull());

        press(&dlg, QStringLiteral("Escape"));
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
    }

    // A file that disappeared while the dialog is open, and a photo the
    // information function does not know.
    void vanished_file_and_unknown_photo()
    {
        // A copy is used because the shared p0.jpg is needed by later tests.
        const QString gone = tmp.filePath(QStringLiteral("gone.jpg"));
        QVERIFY(QFile::copy(photos.at(0), gone));
        const QStringList seq{photos.at(0), gone, photos.at(1)};

        Reviewer r;
        ReviewInfo info{CAT_ANIMAL, 0.87, {det(CAT_ANIMAL, 0.87, 1, 1, 20, 20)}};
        info.verdict_reason = Reason{Why::sure, info.detections.first(), 0.0};
        r.infos.insert(gone, info);
        ImageReviewDialog dlg(seq, 0, r.info_fn());
        r.attach(dlg, seq);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // Removed only after the dialog has opened on the first photo, so the failure occurs while
        // stepping to the file, not while building the dialog.
        QVERIFY(QFile::remove(gone));

        press(&dlg, QStringLiteral("Right"));
        ReviewCanvas *canvas = dlg.review_canvas();
        QVERIFY(canvas->picture().isNull());
        // The information still lists one detection, but without a picture there is nothing to map
        // it onto, so its rectangle is empty.
        QCOMPARE(canvas->box_rect(0), QRectF());
        // The text comes from the table and not from the file, so it stays complete although the
        // photo can't be shown.
        QCOMPARE(first_line(dlg.info_label()),
                 QStringLiteral("2/3") + SEP + "gone.jpg" + SEP + "Animals" + SEP + "Confidence 0.87" + SEP +
                     "Decided by animal 0.87");
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Review - gone.jpg"));

        // The canvas shows only the reason, in its middle, on its background.
        const QImage shot = canvas->grab().toImage();
        const QColor bg(QStringLiteral("#17181b"));
        QCOMPARE(shot.pixelColor(2, 2), bg);
        QCOMPARE(shot.pixelColor(shot.width() - 3, shot.height() - 3), bg);
        // Each pixel that differs from the background must lie within 40 rows of the middle. The
        // count afterwards makes sure that something was drawn, since a blank canvas would pass
        // the loop.
        int marked = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixelColor(x, y) != bg) {
                    ++marked;
                    QVERIFY(std::abs(y - shot.height() / 2) < 40);
                }
        QVERIFY(marked > 0);

        // A photo that can't be shown can still be sorted, and the dialog moves on to the next one
        // as usual.
        press(&dlg, QStringLiteral("V"));
        QCOMPARE(r.emitted, QStringList{"1:vehicle"});
        QCOMPARE(dlg.current_index(), 2);
        QVERIFY(!canvas->picture().isNull());
        // The third photo has no entry in the table, so the line shows a dash and zero confidence
        // and leaves out the deciding part.
        QCOMPARE(first_line(dlg.info_label()),
                 QStringLiteral("3/3") + SEP + "p1.jpg" + SEP + "-" + SEP + "Confidence 0.00");
        QVERIFY(dlg.info_label()->text().section(QLatin1Char('\n'), 1).startsWith(
                 QStringLiteral("A Animal \u00b7 P Person \u00b7 V Vehicle \u00b7 E Empty \u00b7 \u2190/\u2192 "
                                "Navigate \u00b7 Esc Close")));
    }

    void picture_fits_the_canvas_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("canvas");
        QTest::addColumn<QRectF>("expected");
        // The smaller ratio decides: 1024/800 is 1.28 and 680/600 is 1.133, so the height fills
        // the canvas, the width becomes 906.67 and about 58.67 stays free on each side.
        QTest::newRow("small photo is enlarged, centred across")
            << QSize(800, 600) << QSize(1024, 680) << QRectF((1024 - 2720.0 / 3) / 2, 0, 2720.0 / 3, 680);
        // Here the width decides with 480/1600 = 0.3. The photo becomes 480 x 360 and the
        // remaining 360 rows are split into 180 above and below.
        QTest::newRow("wide canvas-narrow photo, centred down")
            << QSize(1600, 1200) << QSize(480, 720) << QRectF(0, 180, 480, 360);
        // The height decides with 680/1600 = 0.425, giving a width of 510 and a left margin of
        // 257.
        QTest::newRow("portrait photo") << QSize(1200, 1600) << QSize(1024, 680)
                                        << QRectF((1024 - 510) / 2.0, 0, 510, 680);
    }

    void picture_fits_the_canvas()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, canvas);
        QFETCH(QRectF, expected);
        ReviewCanvas c;
        c.resize(canvas);
        c.set_image(solid(picture.width(), picture.height(), Qt::gray), picture.width(), picture.height(), {});
        const QRectF got = c.image_rect();
        // Compared with a tiny tolerance because sizes such as 2720/3 have no exact floating-point
        // value.
        QVERIFY2(std::abs(got.x() - expected.x()) < 1e-6 && std::abs(got.y() - expected.y()) < 1e-6 &&
                     std::abs(got.width() - expected.width()) < 1e-6 &&
                     std::abs(got.height() - expected.height()) < 1e-6,
                 qPrintable(QStringLiteral("got %1,%2 %3x%4").arg(got.x()).arg(got.y()).arg(got.width()).arg(got.height())));
    }

    // A 4000 x 3000 camera photo is decoded at 1600 x 1200 and a box given in
    // full-size pixels is drawn around the object it was found on.
    void box_lands_on_its_object_after_reduction()
    {
        const QString path = tmp.filePath(QStringLiteral("big.jpg"));
        {
            // The block releases this image, about 48 MB at four bytes a pixel, before the photo
            // is decoded again.
            QImage img(4000, 3000, QImage::Format_RGB32);
            img.fill(QColor(128, 128, 128));
            QPainter p(&img);
            // The same rectangle as the box passed to the dialog below, from 1000, 750 to 2000,
            // 1500, so box and object must coincide on screen.
            p.fillRect(QRect(1000, 750, 1000, 750), QColor(220, 30, 30));
            p.end();
            QVERIFY(img.save(path, "JPG", 90));
        }
        // The longer side is cut from 4000 to 1600, a factor of 0.4, which turns 3000 into 1200.
        // The full size has to be kept beside the picture because boxes are given in full-size
        // pixels.
        const ScreenImage pv = decode_for_screen(path, PREVIEW_MAX_SIDE);
        QCOMPARE(pv.image.size(), QSize(1600, 1200));
        QCOMPARE(pv.full, QSize(4000, 3000));

        Reviewer r;
        r.infos.insert(path, ReviewInfo{CAT_VEHICLE, 0.9, {det(CAT_VEHICLE, 0.9, 1000, 750, 2000, 1500)}});
        ImageReviewDialog dlg({path}, 0, r.info_fn());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        ReviewCanvas *canvas = dlg.review_canvas();
        QCOMPARE(canvas->picture().size(), QSize(1600, 1200));

        // If the box were mapped with the reduced size instead of the full one, it would land 2.5
        // times too far right and down.
        const QRectF box = canvas->box_rect(0);
        QVERIFY(!box.isEmpty());
        const QImage shot = canvas->grab().toImage();
        const QColor red(220, 30, 30), grey(128, 128, 128), outline(QStringLiteral("#4c8dff"));
        const int cy = int(box.center().y());
        const int cx = int(box.center().x());
        QVERIFY(near_color(shot.pixelColor(box.center().toPoint()), red, 24));
        // Object edges just inside, photo background just outside, on every side.
        QVERIFY(near_color(shot.pixelColor(int(box.left()) + 5, cy), red, 24));
        // Five pixels to either side of an edge keeps the sample clear of the outline itself.
        QVERIFY(near_color(shot.pixelColor(int(box.left()) - 5, cy), grey, 24));
        QVERIFY(near_color(shot.pixelColor(int(box.right()) - 5, cy), red, 24));
        QVERIFY(near_color(shot.pixelColor(int(box.right()) + 5, cy), grey, 24));
        QVERIFY(near_color(shot.pixelColor(cx, int(box.bottom()) - 5), red, 24));
        QVERIFY(near_color(shot.pixelColor(cx, int(box.bottom()) + 5), grey, 24));
        // Only the inside is sampled at the top, because the box's tag is placed just above that
        // edge.
        QVERIFY(near_color(shot.pixelColor(cx, int(box.top()) + 5), red, 24));
        // The outline sits on the object's edge.
        QVERIFY(near_color(shot.pixelColor(qRound(box.left()), cy), outline, 10));
        QVERIFY(near_color(shot.pixelColor(cx, qRound(box.bottom())), outline, 10));
    }

    // Quarter-turned photos: the full size used for mapping must be the frame
    // the detector reports boxes in (OpenCV decoding with EXIF orientation).
    void exif_turned_photos_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("orientation 6") << QStringLiteral("edge_exif_orientation6.jpg");
        QTest::newRow("orientation 8") << QStringLiteral("edge_exif_orientation8.jpg");
    }

    void exif_turned_photos()
    {
        QFETCH(QString, file);
        BW_REQUIRE_SHARED();
        const QString path = bw::test::shared_dir() + QStringLiteral("/data/edge/") + file;
        // The photo is optional test data, so its absence skips the row instead of failing it.
        if (!QFileInfo::exists(path))
            QSKIP("photo not available");

        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // The matrix only points at the bytes and copies nothing, so the byte array must live
        // until decoding is done. The cast is needed because the constructor takes a writable
        // pointer; decoding only reads.
        const cv::Mat buf(1, int(bytes.size()), CV_8UC1, const_cast<char *>(bytes.constData()));
        const cv::Mat frame = cv::imdecode(buf, cv::IMREAD_COLOR);
        QVERIFY(!frame.empty());

        const ScreenImage pv = decode_for_screen(path, PREVIEW_MAX_SIDE);
        QCOMPARE(pv.full, QSize(frame.cols, frame.rows));
        QVERIFY(!pv.image.isNull());
        QVERIFY(std::max(pv.image.width(), pv.image.height()) <= PREVIEW_MAX_SIDE);
        // Same frame, same orientation: the reduced picture looks like the
        // detector's frame, not like a turned one.
        cv::Mat small, small_turned;
        // Both frames are brought to the size of the preview so that the loop can compare them
        // pixel by pixel. Area averaging suits the reduction.
        cv::resize(frame, small, cv::Size(pv.image.width(), pv.image.height()), 0, 0, cv::INTER_AREA);
        // Orientations 6 and 8 are quarter turns in opposite directions, so confusing them leaves
        // the photo upside down. Width and height are then still right, and the size check above
        // would not notice.
        cv::rotate(frame, small_turned, cv::ROTATE_180);
        cv::resize(small_turned, small_turned, small.size(), 0, 0, cv::INTER_AREA);
        const QImage shown = pv.image.convertToFormat(QImage::Format_RGB888);
        double diff = 0, diff_turned = 0;
        for (int y = 0; y < shown.height(); ++y) {
            // Rows are fetched one at a time because QImage may pad each row to a multiple of four
            // bytes.
            const uchar *q = shown.constScanLine(y);
            const uchar *o = small.ptr<uchar>(y);
            const uchar *t = small_turned.ptr<uchar>(y);
            for (int x = 0; x < shown.width(); ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    // QImage stores red, green, blue and OpenCV blue, green, red, so channel 0
                    // here is compared with channel 2 there.
                    diff += std::abs(int(q[3 * x + ch]) - int(o[3 * x + 2 - ch]));
                    diff_turned += std::abs(int(q[3 * x + ch]) - int(t[3 * x + 2 - ch]));
                }
        }
        // The number of values compared, three for each pixel, which turns the sums into mean
        // differences.
        const double n = 3.0 * shown.width() * shown.height();
        // The mean must be small in itself and less than half of that for the turned frame. The
        // second condition fails for a photo that looks much the same both ways, where a small
        // difference would prove nothing.
        QVERIFY2(diff / n < 6.0 && diff / n < diff_turned / n / 2,
                 qPrintable(QStringLiteral("mean diff %1, turned %2").arg(diff / n).arg(diff_turned / n)));

        // On the canvas: a box around the whole frame covers exactly the picture,
        // and one in a corner quarter covers that quarter (equal scale on both axes).
        Reviewer r;
        // Doubles, so that halving an odd width or height below does not cut off half a pixel.
        const double W = frame.cols, H = frame.rows;
        r.infos.insert(path, ReviewInfo{CAT_ANIMAL, 0.9,
                                        {det(CAT_ANIMAL, 0.9, 0, 0, W, H), det(CAT_ANIMAL, 0.8, W / 2, H / 2, W, H)}});
        ImageReviewDialog dlg({path}, 0, r.info_fn());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        const ReviewCanvas *c = dlg.review_canvas();
        const QRectF img = c->image_rect();
        const QRectF whole = c->box_rect(0);
        const QRectF quarter = c->box_rect(1);
        QVERIFY(std::abs(whole.left() - img.left()) < 1e-6 && std::abs(whole.right() - img.right()) < 1e-6);
        QVERIFY(std::abs(whole.top() - img.top()) < 1e-6 && std::abs(whole.bottom() - img.bottom()) < 1e-6);
        QVERIFY(std::abs(quarter.width() - img.width() / 2) < 1e-6);
        QVERIFY(std::abs(quarter.height() - img.height() / 2) < 1e-6);
        QVERIFY(std::abs(img.width() / img.height() - W / H) < 0.01);
    }

    // Tags sit above their box unless that would leave the canvas at the top.
    void tag_placement_data()
    {
        QTest::addColumn<double>("top");
        QTest::addColumn<bool>("inside");
        // Has to match the font in which the canvas writes its tags, otherwise the rows around the
        // limit would test the wrong height. A temporary canvas supplies the family.
        const QFont f = [] {
            QFont x = ReviewCanvas().font();
            x.setPixelSize(13);
            x.setBold(true);
            return x;
        }();
        const double tag_h = QFontMetricsF(f).height() + 4;
        QTest::newRow("at the top edge") << 0.0 << true;
        QTest::newRow("within the tag height") << tag_h - 1 << true;
        // The limit belongs to the inside case: the tag moves above its box only when the space
        // there is greater than its height.
        QTest::newRow("exactly the tag height") << tag_h << true;
        QTest::newRow("just below the tag height") << tag_h + 1 << false;
        QTest::newRow("well down") << 200.0 << false;
    }

    void tag_placement()
    {
        QFETCH(double, top);
        QFETCH(bool, inside);
        ReviewCanvas c;
        c.resize(800, 600);
        // Picture and canvas are both 800 x 600, so the scale is 1 and the top value from the
        // table is also the position on screen.
        c.set_image(solid(800, 600, Qt::black), 800, 600, {det(CAT_PERSON, 0.5, 100, top, 300, top + 150)});
        const QRectF box = c.box_rect(0);
        const QRectF tag = c.tag_rect(0);
        // The tag keeps the left edge of its box in both cases; only its vertical place changes.
        QCOMPARE(tag.left(), box.left());
        if (inside)
            QCOMPARE(tag.top(), box.top());
        else
            QCOMPARE(tag.bottom(), box.top());
    }

    void box_colours_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("colour");
        QTest::newRow("animal") << CAT_ANIMAL << "#57ab5a";
        QTest::newRow("person") << CAT_PERSON << "#d8a23a";
        QTest::newRow("vehicle") << CAT_VEHICLE << "#4c8dff";
        // Labels other than the three categories share one grey, and so does a missing label.
        QTest::newRow("unknown label") << QStringLiteral("dog") << "#8b949e";
        QTest::newRow("no label") << QString() << "#8b949e";
    }

    void box_colours()
    {
        QFETCH(QString, label);
        QFETCH(QString, colour);
        ReviewCanvas c;
        c.resize(800, 600);
        // The picture is enlarged twofold, so the box from 50 to 150 appears from 100 to 300 on
        // both axes.
        c.set_image(solid(400, 300, Qt::black), 400, 300, {det(label, 0.5, 50, 50, 150, 150)});
        const QImage shot = c.grab().toImage();
        const QRectF box = c.box_rect(0);
        // Taken halfway down the left edge, away from the tag. The colour must match exactly
        // because no JPEG step lies between.
        QCOMPARE(shot.pixelColor(qRound(box.left()), qRound(box.center().y())), QColor(colour));
        const QRectF tag = c.tag_rect(0);
        // A point close to the tag's corner, on its filled background and before the lettering
        // starts.
        QCOMPARE(shot.pixelColor(qRound(tag.left()) + 2, qRound(tag.top()) + 1), QColor(colour));
    }

    void no_boxes_without_full_size()
    {
        ReviewCanvas c;
        c.resize(800, 600);
        // A full size of 0 x 0 gives no scale for the boxes, so they are left out while the
        // picture itself is still drawn.
        c.set_image(solid(400, 300, Qt::black), 0, 0, {det(CAT_ANIMAL, 0.5, 50, 50, 150, 150)});
        QCOMPARE(c.box_rect(0), QRectF());
        const QImage shot = c.grab().toImage();
        const QRectF img = c.image_rect();
        // Samples every seventh pixel in both directions and leaves out a thin border, where the
        // picture meets the canvas background.
        for (int y = int(img.top()) + 1; y < int(img.bottom()) - 1; y += 7)
            for (int x = int(img.left()) + 1; x < int(img.right()) - 1; x += 7)
                QCOMPARE(shot.pixelColor(x, y), QColor(Qt::black));
    }

    // Labels of boxes that start at the same place, sit inside each other or
    // touch the top edge never cover one another.
    void tags_never_cover_each_other_data()
    {
        QTest::addColumn<Detections>("dets");
        // Both boxes start at 100, 100, so tags placed by the box corner alone would lie on top of
        // each other.
        QTest::newRow("same corner") << Detections{det(CAT_PERSON, 0.09, 100, 100, 300, 300),
                                                   det(CAT_ANIMAL, 0.42, 100, 100, 320, 280)};
        QTest::newRow("nested") << Detections{det(CAT_ANIMAL, 0.9, 50, 50, 500, 400),
                                              det(CAT_ANIMAL, 0.6, 52, 55, 200, 200),
                                              det(CAT_PERSON, 0.3, 54, 60, 120, 120)};
        // There is no room above these boxes, so their tags all have to find separate places lower
        // down.
        QTest::newRow("at the top edge") << Detections{det(CAT_VEHICLE, 0.7, 0, 0, 400, 100),
                                                       det(CAT_VEHICLE, 0.5, 10, 0, 300, 90),
                                                       det(CAT_PERSON, 0.2, 5, 2, 100, 60)};
    }

    void tags_never_cover_each_other()
    {
        QFETCH(Detections, dets);
        ReviewCanvas c;
        c.resize(800, 600);
        c.set_image(solid(800, 600, Qt::black), 800, 600, dets);
        for (int i = 0; i < dets.size(); ++i) {
            // An empty rectangle intersects nothing, so without this check a missing tag would
            // pass the test below.
            QVERIFY(!c.tag_rect(i).isEmpty());
            // Starts after i so that each pair is compared once and no tag with itself.
            for (int j = i + 1; j < dets.size(); ++j)
                QVERIFY2(!c.tag_rect(i).intersects(c.tag_rect(j)), qPrintable(QStringLiteral("%1 and %2").arg(i).arg(j)));
        }
    }

    // Under the Empty threshold a box is hidden until H asks for all; the
    // info line says how many are hidden.
    void weak_boxes_hidden_until_h()
    {
        const QString path = photos.at(0);
        Reviewer r;
        // Against the threshold of 0.15 set below, the person at 0.09 is weak and the animal at
        // 0.42 is not.
        ReviewInfo info{CAT_ANIMAL, 0.42, {det(CAT_PERSON, 0.09, 1, 1, 20, 20), det(CAT_ANIMAL, 0.42, 1, 1, 30, 30)}};
        info.t_empty = 0.15;
        r.infos.insert(path, info);
        ImageReviewDialog dlg({path}, 0, r.info_fn());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        ReviewCanvas *c = dlg.review_canvas();
        // Rectangles keep the index of their detection, so hiding the first box does not shift the
        // second one to position 0.
        QVERIFY(c->box_rect(0).isNull());
        QVERIFY(!c->box_rect(1).isNull());
        QVERIFY2(first_line(dlg.info_label()).endsWith(SEP + "1 box under 0.15 hidden (H shows all)"),
                 qPrintable(first_line(dlg.info_label())));

        // The key switches back and forth: the first press shows the weak box and drops the note,
        // the second hides the box again.
        press(&dlg, QStringLiteral("H"));
        QVERIFY(c->show_all());
        QVERIFY(!c->box_rect(0).isNull());
        QVERIFY(!first_line(dlg.info_label()).contains(QStringLiteral("hidden")));
        press(&dlg, QStringLiteral("H"));
        QVERIFY(c->box_rect(0).isNull());
    }

    // The line tells the reason the photo's result carries, never one worked
    // out again from the boxes (which may come from a model with other floors).
    void deciding_detection_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<Reason>("reason");
        QTest::addColumn<QString>("text");
        const Detection animal = det(CAT_ANIMAL, 0.6, 0, 0, 1, 1);
        // The last value of the reason is the minimum that was missed, here 0.7 against a
        // confidence of 0.6. It appears in the text for this kind of reason only, so other rows
        // leave it at zero.
        QTest::newRow("under the model's own floor") << CAT_REVIEW << Reason{Why::below_floor, animal, 0.7}
            << QStringLiteral("Seen: animal 0.60 — below the label's own minimum 0.70");
        QTest::newRow("sure") << CAT_ANIMAL << Reason{Why::sure, animal, 0.0}
            << QStringLiteral("Decided by animal 0.60");
        // No detection led to a category set by hand, so the reason carries none and the text
        // needs none.
        QTest::newRow("set by hand") << CAT_PERSON << Reason{Why::manual, std::nullopt, 0.0}
            << QStringLiteral("Set by hand");
        QTest::newRow("unreadable") << CAT_UNREADABLE << Reason{} << QString();
        // Without a category there is nothing to explain, even if the reason names a detection.
        QTest::newRow("no category") << QString() << Reason{Why::sure, animal, 0.0} << QString();
    }

    void deciding_detection()
    {
        QFETCH(QString, category);
        QFETCH(Reason, reason);
        QFETCH(QString, text);
        // Boxes that under COCO's floors would tell another story.
        ReviewInfo info{category, 0.0, {det(CAT_PERSON, 0.95, 0, 0, 1, 1), det(CAT_ANIMAL, 0.52, 0, 0, 1, 1)}};
        info.verdict_reason = reason;
        QCOMPARE(deciding_text(info), text);
    }

    // 1 shows the photo at full size, 0 fits it again, + and the wheel zoom
    // around a fixed point, a drag moves the picture.
    void zoom_and_pan()
    {
        ReviewCanvas c;
        c.resize(800, 600);
        // A 400 x 300 preview of a 1600 x 1200 photo.
        c.set_image(solid(400, 300, Qt::black), 1600, 1200, {});
        const QRectF fitted = c.image_rect();
        QCOMPARE(fitted, QRectF(0, 0, 800, 600));

        // Zoom is measured against the full 1600 x 1200 photo, not the 400 x 300 preview. The
        // fixed point is the middle of the view, so the photo stays centred and its top left
        // corner moves to -400, -300.
        c.set_zoom(1.0, QPointF(400, 300));
        QCOMPARE(c.image_rect().size(), QSizeF(1600, 1200));
        QCOMPARE(c.image_rect().center(), QPointF(400, 300));

        const QPointF anchor(100, 50);
        const QRectF before = c.image_rect();
        // The spot under the pointer as a fraction of the picture: 500/1600 = 0.3125 across and
        // 350/1200, about 0.2917, down. It must still be under the pointer after zooming.
        const QPointF rel((anchor.x() - before.x()) / before.width(), (anchor.y() - before.y()) / before.height());
        // An angle of 120 is one notch of a usual mouse wheel.
        QWheelEvent wheel(anchor, c.mapToGlobal(anchor.toPoint()), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&c, &wheel);
        const QRectF after = c.image_rect();
        // One notch enlarges by 1.25, from 1600 to 2000. To hold the fixed point the left edge
        // moves to 100 - 0.3125 * 2000 = -525.
        QCOMPARE(after.width(), 2000.0);
        QVERIFY(std::abs(after.x() + rel.x() * after.width() - anchor.x()) < 1e-6);
        QVERIFY(std::abs(after.y() + rel.y() * after.height() - anchor.y()) < 1e-6);

        QTest::mousePress(&c, Qt::LeftButton, {}, QPoint(300, 300));
        QTest::mouseMove(&c, QPoint(340, 280));
        QTest::mouseRelease(&c, Qt::LeftButton, {}, QPoint(340, 280));
        // The picture follows the pointer one to one: 40 to the right and 20 up.
        QCOMPARE(c.image_rect().topLeft(), after.topLeft() + QPointF(40, -20));

        c.fit();
        QCOMPARE(c.image_rect(), fitted);
    }

    void zoom_keys()
    {
        Reviewer r;
        ImageReviewDialog dlg({photos.at(0)}, 0, r.info_fn());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        ReviewCanvas *c = dlg.review_canvas();
        // Zero does not mean a scale of nothing; it stands for the photo being fitted to the
        // canvas.
        QCOMPARE(c->zoom(), 0.0);
        press(&dlg, QStringLiteral("1"));
        QCOMPARE(c->zoom(), 1.0);
        // Plus multiplies by 1.25 and minus undoes it, so one press of each returns to full size.
        press(&dlg, QStringLiteral("+"));
        QCOMPARE(c->zoom(), 1.25);
        press(&dlg, QStringLiteral("-"));
        QCOMPARE(c->zoom(), 1.0);
        press(&dlg, QStringLiteral("0"));
        QCOMPARE(c->zoom(), 0.0);
        QVERIFY(dlg.isVisible());
    }

    // Ctrl or Shift with an arrow moves a zoomed photo a fifth of the view,
    // never out of sight; a fitted photo has nothing to move, and the plain
    // arrows go on stepping through the photos.
    void modifier_arrows_pan()
    {
        Reviewer r;
        ImageReviewDialog dlg(first(2), 0, r.info_fn());
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        ReviewCanvas *c = dlg.review_canvas();
        press(&dlg, QStringLiteral("Ctrl+Right"));
        QCOMPARE(dlg.current_index(), 1);  // fitted: an arrow is an arrow
        press(&dlg, QStringLiteral("Left"));
        QCOMPARE(dlg.current_index(), 0);

        // At 8.0 the 64 x 48 photo measures 512 x 384, centred in the view.
        c->set_zoom(8.0, QRectF(c->rect()).center());
        const QPointF start = c->image_rect().topLeft();
        const QPointF step(c->width() / 5.0, c->height() / 5.0);
        press(&dlg, QStringLiteral("Ctrl+Right"));
        // The arrow moves the view, so the picture shifts the opposite way and its left edge gets
        // smaller.
        QCOMPARE(c->image_rect().topLeft(), start - QPointF(step.x(), 0));
        press(&dlg, QStringLiteral("Shift+Down"));
        QCOMPARE(c->image_rect().topLeft(), start - step);
        press(&dlg, QStringLiteral("Ctrl+Up"));
        press(&dlg, QStringLiteral("Ctrl+Left"));
        // Four steps around a square end exactly at the start, which also shows that none of them
        // was cut short by the limit.
        QCOMPARE(c->image_rect().topLeft(), start);
        QCOMPARE(dlg.current_index(), 0);
        QCOMPARE(c->zoom(), 8.0);

        // Held down, the photo stops with its edge at the middle of the view.
        for (int i = 0; i < 200; ++i)
            press(&dlg, QStringLiteral("Ctrl+Left"));
        // Far more presses than needed, so the position is the limit itself. Ctrl+Left pushes the
        // picture right until its left edge reaches the centre, leaving half the view covered at
        // most.
        QCOMPARE(c->image_rect().left(), QRectF(c->rect()).center().x());
        QCOMPARE(dlg.current_index(), 0);
    }

    void review_size_on_a_screen_data()
    {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("size");
        // Each axis is worked out by itself. The width is 85 percent of 1280, which is 1088, while
        // the height is the available 680 less 48.
        QTest::newRow("1280 x 720, a task bar below") << QSize(1280, 680) << QSize(1088, 632);
        // On the larger screens the sizes come to 85 percent of the width and 88 percent of the
        // height, with fractions dropped: 0.88 * 1080 = 950.4 becomes 950.
        QTest::newRow("1920 x 1080") << QSize(1920, 1080) << QSize(1632, 950);
        QTest::newRow("2560 x 1440") << QSize(2560, 1400) << QSize(2176, 1232);
        // Both axes use what the screen has apart from a margin: 1024 less 16 and 600 less 48.
        QTest::newRow("small netbook") << QSize(1024, 600) << QSize(1008, 552);
    }

    // A large screen gets a large review; a small one all it has.
    void review_size_on_a_screen()
    {
        QFETCH(QSize, available);
        QFETCH(QSize, size);
        QCOMPARE(review_dialog_size(available), size);
    }

    // The size the user gave the review is the next review's, cut to the screen.
    void review_size_is_remembered()
    {
        Reviewer r;
        // The available geometry leaves out task bars and docks, so it can be smaller than the
        // screen.
        const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size();
        {
            ImageReviewDialog dlg(first(1), 0, r.info_fn());
            dlg.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dlg));
            // Smaller than the screen on both axes, so the limit tested further down does not
            // interfere with the stored size.
            dlg.resize(room - QSize(100, 90));
            press(&dlg, QStringLiteral("Escape"));
            QVERIFY(!dlg.isVisible());
        }
        // The size is stored by the time the dialog has closed, as a JSON array of width and
        // height.
        QCOMPARE(setting(REVIEW_SIZE_KEY).toArray(), (QJsonArray{room.width() - 100, room.height() - 90}));
        {
            ImageReviewDialog dlg(first(1), 0, r.info_fn());
            // The stored size is applied during construction, so the dialog need not be shown.
            QCOMPARE(dlg.size(), room - QSize(100, 90));
        }
        // Three times the screen, as if the size had been stored on a much larger one.
        QVERIFY(write_setting(REVIEW_SIZE_KEY, QJsonArray{room.width() * 3, room.height() * 3}));
        {
            ImageReviewDialog dlg(first(1), 0, r.info_fn());
            QVERIFY(dlg.width() <= room.width() && dlg.height() <= room.height());
        }
        // Clears the stored size so that it does not carry over into dialogs opened by later
        // tests.
        QVERIFY(write_setting(REVIEW_SIZE_KEY, QJsonValue::Null));
    }

    // A clip opens on the frame of its best detection with that frame's boxes
    // only; , and . step through the sampled frames and stop at either end,
    // while Left/Right and the category keys act on the items as for photos.
    void clip_frames()
    {
        const QString clip = tmp.filePath(QStringLiteral("clip.avi"));
        {
            // The block ends the writer's life, which completes the file before the dialog opens
            // it.
            cv::VideoWriter writer(QFile::encodeName(clip).toStdString(), cv::CAP_FFMPEG,
                                   cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
            QVERIFY(writer.isOpened());
            // Thirty frames at 10 per second cover the times 0.0 to 2.9 s. Sampling once a second
            // gives 0, 1 and 2 s, and the last frame makes four.
            for (int i = 0; i < 30; ++i)
                writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 40, 40)));
        }
        Detection seen = det(CAT_ANIMAL, 0.9, 8, 8, 40, 40);
        seen.frame_time = 2.0;
        Detection weak = det(CAT_ANIMAL, 0.3, 0, 0, 10, 10);
        weak.frame_time = 0.0;
        Reviewer r;
        const QStringList paths = {photos.at(0), clip};
        r.infos.insert(paths[0], ReviewInfo{CAT_EMPTY, 0.0, {}});
        // The weak detection comes first in the list, so opening on frame 2 proves that confidence
        // decides and not the order.
        r.infos.insert(clip, ReviewInfo{CAT_ANIMAL, 0.9, {weak, seen}});
        ImageReviewDialog dlg(paths, 1, r.info_fn());
        r.attach(dlg, paths);

        QCOMPARE(dlg.frame_count(), 4);  // 0, 1, 2 s and the last frame
        QCOMPARE(dlg.current_frame(), 2);
        // Two detections are known, but only the one at 2 s belongs to the frame shown.
        QCOMPARE(dlg.review_canvas()->detections().size(), 1);
        QCOMPARE(dlg.review_canvas()->full_width(), 64);
        QVERIFY(first_line(dlg.info_label()).contains(QStringLiteral("Frame 3 of 4 at 0:02")));

        // Each entry holds a key, the frame expected after it and the number of boxes there. From
        // frame 2 the commas lead to 1, 0 and again 0, the points to 1, 2, 3 and again 3; only
        // frames 0 and 2 have a box.
        for (const auto &[key, frame, boxes] : {std::tuple{",", 1, 0}, {",", 0, 1}, {",", 0, 1}, {".", 1, 0},
                                                {".", 2, 1}, {".", 3, 0}, {".", 3, 0}}) {
            press(&dlg, QString::fromLatin1(key));
            QCOMPARE(dlg.current_frame(), frame);
            QCOMPARE(dlg.review_canvas()->detections().size(), boxes);
            QCOMPARE(dlg.current_index(), 1);
        }

        press(&dlg, QStringLiteral("Left"));
        QCOMPARE(dlg.current_index(), 0);
        // A photo has no frames, which is reported as -1.
        QCOMPARE(dlg.current_frame(), -1);
        press(&dlg, QStringLiteral("Right"));
        // Coming back to the clip starts at its best frame again, not at frame 3 where it was
        // left.
        QCOMPARE(dlg.current_frame(), 2);
        press(&dlg, QStringLiteral("E"));
        // The category applies to the clip as a whole, so there is one report, whichever frame is
        // shown.
        QCOMPARE(r.emitted, QStringList{QStringLiteral("1:empty")});
    }
};

QTEST_MAIN(TestImageReview)
#include "test_image_review.moc"
