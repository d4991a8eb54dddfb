/*
 * Checks the exporters by turning small hand-built photo lists into CSV, JSON and Camtrap DP
 * packages and comparing the output with literal values. The helpers at the top build metadata,
 * detections and photos, and a shared four-photo fixture feeds several of the tests. Text output
 * is caught in memory by a buffer helper, split into cells by a small CSV reader and, for the
 * package tables, held against JSON table schemas. Burst grouping, burst categories and UTC offset
 * parsing are tested directly, while the file tests go through a session into a temporary folder.
 * The format registry is shared state: one test reads its list of ids, adds a format and reads the
 * list again, so nothing may register a format before it.
 */
#include "core/archive/archive.h"
#include "core/capture/bursts.h"
#include "core/export/exporters.h"
#include "core/store/thumbcache.h"
#include "test_support.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace bw;

namespace {

// "cam@12.5" a camera time in seconds after a fixed start, "file@3" a file
// time, "-" no time at all.
PhotoMetadata meta_from(const QString &text)
{
    PhotoMetadata md;
    // The default metadata goes back untouched, so neither the time nor the model is set for a
    // photo without a time.
    if (text == QLatin1String("-"))
        return md;
    const QString camera = text.section(QLatin1Char('@'), 0, 0);
    const double seconds = text.section(QLatin1Char('@'), 1).toDouble();
    md.taken = QDateTime(QDate(2024, 5, 1), QTime(6, 0), Qt::UTC).addMSecs(qint64(seconds * 1000));
    md.time_source = camera == QLatin1String("file") ? TIME_FILE : TIME_ORIGINAL;
    // The word before the @ doubles as the camera model. For "file" the model stays empty, so such
    // a photo has a time but no camera name.
    if (camera != QLatin1String("file"))
        md.model = camera;
    return md;
}

QString burst_text(const BurstInfo &b)
{
    // Id 0 means the photo belongs to no burst. Otherwise "1:3/3" reads as burst 1, frame 3 of 3.
    return b.id == 0 ? QStringLiteral("-") : QStringLiteral("%1:%2/%3").arg(b.id).arg(b.frame).arg(b.size);
}

Detection det(const QString &label, double conf, std::array<double, 4> box)
{
    Detection d;
    d.label = label;
    d.conf = conf;
    // The box holds the corners x1, y1, x2, y2 in pixels, not a corner with width and height. The
    // tests that expect fractions rely on the image size set in the metadata.
    d.box = box;
    return d;
}

ExportPhoto photo(const QString &path, const QString &category, double conf, const PhotoMetadata &md,
                  const Detections &detections = {}, bool manual = false)
{
    ExportPhoto p;
    p.path = path;
    p.category = category;
    // Both categories start out equal. A caller that wants a photo filed with its burst changes
    // category afterwards and leaves own_category as what the frame itself showed.
    p.own_category = category;
    p.conf = conf;
    p.meta = md;
    p.detections = detections;
    p.manual = manual;
    return p;
}

PhotoMetadata camera_meta(const QString &model, const QString &time, int w, int h)
{
    PhotoMetadata md;
    md.taken = QDateTime::fromString(time, Qt::ISODate);
    // The parsed text has no zone and would count as local time. Setting the spec to UTC keeps the
    // clock digits and changes their meaning, so the expected strings do not depend on the zone of
    // the machine that runs the tests.
    md.taken.setTimeSpec(Qt::UTC);
    md.time_source = TIME_ORIGINAL;
    md.make = QStringLiteral("ACME");
    md.model = model;
    md.width = w;
    md.height = h;
    return md;
}

// Three photos of two cameras below /data/site, one of them with GPS and a
// recorded UTC offset, one unreadable.
QList<ExportPhoto> fixture()
{
    // The first two photos share a camera and a folder and lie two seconds apart, which fits the
    // burst they are given below. The times themselves are not used to group them here.
    PhotoMetadata a = camera_meta("Cam A", "2024-05-01T06:30:12", 400, 200);
    PhotoMetadata b = camera_meta("Cam A", "2024-05-01T06:30:14", 400, 200);
    PhotoMetadata c = camera_meta("Cam B", "2024-05-02T22:00:00", 100, 100);
    c.latitude = 47.5;
    c.longitude = -8.25;
    // Offsets are in seconds east of UTC, so this is -18000 and comes out as "-05:00". The
    // unreadable photo shares this metadata and so belongs with the other photo of the south
    // folder.
    c.utc_offset = -5 * 3600;
    QList<ExportPhoto> out = {
        photo("/data/site/north/IMG_1.JPG", CAT_ANIMAL, 0.9, a,
              {det(CAT_ANIMAL, 0.9, {100, 50, 300, 150}), det(CAT_PERSON, 0.1, {0, 0, 40, 20})}),
        photo("/data/site/north/IMG_2.JPG", CAT_EMPTY, 0.0, b),
        photo("/data/site/south/é,1.jpg", CAT_PERSON, 0.7, c, {det(CAT_PERSON, 0.7, {10, 20, 30, 60})}, true),
        photo("/data/site/south/bad.jpg", CAT_UNREADABLE, 0.0, c),
    };
    // The burst is set by hand rather than by group_bursts, so the export tests do not depend on
    // the grouping. The two south photos keep the default and belong to no burst.
    out[0].burst = BurstInfo{1, 1, 2};
    out[1].burst = BurstInfo{1, 2, 2};
    out[1].category = CAT_ANIMAL;  // filed with its burst
    out[3].reason = QStringLiteral("damaged");
    return out;
}

QByteArray written(const std::function<void(QIODevice &)> &write)
{
    QByteArray bytes;
    // The buffer writes straight into the byte array, which is therefore complete once the
    // callback returns. It must be open before the callback runs, as writing to a closed device
    // fails.
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    write(buf);
    return bytes;
}

// RFC 4180 reader: rows of cells.
QList<QStringList> read_csv(const QByteArray &bytes)
{
    // Works through the text one character at a time, with the quoted flag deciding whether commas
    // and line breaks are data or separators. A row is stored at its line feed, so the input has
    // to end with one.
    QList<QStringList> rows;
    QStringList row;
    QString cell;
    bool quoted = false;
    // The byte order mark takes three bytes and belongs to no cell. Input without it is read from
    // its first byte, so the same reader serves the CSV files with and without a mark.
    const QString text = QString::fromUtf8(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // Two quotes in a row inside a quoted cell stand for one literal quote, and the extra
            // step skips the second. This has to be tested before the single closing quote, or
            // "a""b" would lose its inner quote instead of giving a"b.
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                cell += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == QLatin1Char('"')) {
            // From here to the closing quote a comma is plain text, which keeps a name such as
            // é,1.jpg in one cell.
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row << cell;
            cell.clear();
        } else if (c == QLatin1Char('\n')) {
            row << cell;
            rows << row;
            row.clear();
            cell.clear();
        } else if (c != QLatin1Char('\r')) {
            // A carriage return outside quotes is dropped, so lines ending in CRLF and in LF give
            // the same rows.
            cell += c;
        }
    }
    return rows;
}

// The parts of a Frictionless table schema that Camtrap DP uses: header in field
// order, required, types, enums, ranges, patterns, unique and primary keys.
// Returns the problems found, with the row and field.
QStringList check_table(const QJsonObject &schema, const QList<QStringList> &rows,
                        QHash<QString, QSet<QString>> *keys_out)
{
    // Problems are collected rather than stopping at the first, so one failing run shows every bad
    // cell it can reach. An empty list means the table passed.
    QStringList problems;
    const QJsonArray fields = schema.value("fields").toArray();
    QStringList names;
    for (const QJsonValue &f : fields)
        names << f.toObject().value("name").toString();
    // Cells are matched to fields by position, so with a different header nothing after it could
    // be judged. The check ends here and leaves keys_out as it was.
    if (rows.isEmpty() || rows.first() != names)
        return {QStringLiteral("header differs from %1").arg(names.join(','))};
    // The schema itself says which texts count as no value. Such a cell can break only the
    // required rule: it skips the type and range checks and is not recorded as a key.
    QSet<QString> missing_values;
    for (const QJsonValue &v : schema.value("missingValues").toArray())
        missing_values << v.toString();
    // The offset or Z is mandatory, so "2024-05-01 06:30:12" fails both for its space and for its
    // lack of a zone. The pattern checks the form alone, and the QDateTime parse beside its use
    // rejects impossible dates such as month 13.
    static const QRegularExpression datetime(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:?\\d{2})$"));
    QHash<QString, QSet<QString>> seen;
    // Row 0 is the header, so the row numbers in the messages count data rows from 1.
    for (int r = 1; r < rows.size(); ++r) {
        if (rows[r].size() != names.size()) {
            problems << QStringLiteral("row %1 has %2 cells").arg(r).arg(rows[r].size());
            // A row of the wrong width is reported once and skipped, because reading it by field
            // index could run past its end or judge a cell by another field's rules.
            continue;
        }
        for (int i = 0; i < fields.size(); ++i) {
            const QJsonObject f = fields[i].toObject();
            const QJsonObject c = f.value("constraints").toObject();
            const QString value = rows[r][i];
            const QString where = QStringLiteral("row %1 %2 \"%3\"").arg(r).arg(names[i], value);
            if (missing_values.contains(value)) {
                if (c.value("required").toBool())
                    problems << where + " is required";
                continue;
            }
            const QString type = f.value("type").toString();
            bool ok = true;
            double number = 0;
            if (type == "number")
                number = value.toDouble(&ok);
            else if (type == "integer")
                number = value.toLongLong(&ok);
            else if (type == "boolean")
                ok = value == "true" || value == "false";
            else if (type == "datetime")
                ok = datetime.match(value).hasMatch() && QDateTime::fromString(value, Qt::ISODate).isValid();
            if (!ok)
                problems << where + " is no " + type;
            if (c.contains("minimum") && number < c.value("minimum").toDouble())
                problems << where + " below minimum";
            if (c.contains("maximum") && number > c.value("maximum").toDouble())
                problems << where + " above maximum";
            if (c.contains("enum") && !c.value("enum").toArray().contains(value))
                problems << where + " not in enum";
            // The group makes the anchors cover the whole pattern. Without it "a|b" would become
            // "^a|b$" and accept "ax".
            if (c.contains("pattern") &&
                !QRegularExpression("^(?:" + c.value("pattern").toString() + ")$").match(value).hasMatch())
                problems << where + " does not match the pattern";
            // The set holds values from earlier rows, so the first use of a value passes and each
            // repeat is reported. The primary key is compared as one field name.
            if ((c.value("unique").toBool() || schema.value("primaryKey").toString() == names[i]) &&
                seen[names[i]].contains(value))
                problems << where + " is not unique";
            // Values are recorded for every column, not just the keys, and after the uniqueness
            // check, or each value would clash with itself. Callers use these sets to compare
            // references between tables.
            seen[names[i]] << value;
        }
    }
    // Callers that only want the list of problems pass null.
    if (keys_out)
        *keys_out = seen;
    return problems;
}

QJsonObject read_json(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // A file that cannot be opened or parsed yields an empty object. Used as a schema it has no
    // field names, so check_table reports a header difference instead of passing the table by
    // accident.
    return QJsonDocument::fromJson(f.readAll()).object();
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row, so the two must be renamed
// together.
class TestExporters : public QObject {
    Q_OBJECT

private slots:
    void bursts_data();
    void bursts();
    void burst_categories_data();
    void burst_categories();
    void detailed_csv();
    void megadetector_json();
    void camtrap_refuses_what_the_standard_requires();
    void camtrap_descriptor_describes_the_package();
    void camtrap_tables_hold_the_photos();
    void camtrap_tables_pass_the_schemas();
    void camtrap_deployments_keep_file_times_apart_data();
    void camtrap_deployments_keep_file_times_apart();
    void plain_csv_unchanged_and_files_written_whole();
    void a_registered_format_joins_the_others();
    void clips_carry_the_time_of_their_best_frame();
    void utc_offsets_data();
    void utc_offsets();
};

void TestExporters::bursts_data()
{
    // Paths and times run in parallel, one entry per photo, and the expected texts follow the same
    // input order in the form burst_text writes.
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("times");
    QTest::addColumn<double>("gap");
    QTest::addColumn<QStringList>("expected");

    const QStringList two = {"/f/a.jpg", "/f/b.jpg"};
    // The limit is inclusive: 10 s apart with a gap of 10 still joins, while the next row goes
    // just past it and leaves both photos single.
    QTest::newRow("exactly the gap apart") << two << QStringList{"A@0", "A@10"} << 10.0 << QStringList{"1:1/2", "1:2/2"};
    QTest::newRow("a millisecond beyond") << two << QStringList{"A@0", "A@10.001"} << 10.0 << QStringList{"-", "-"};
    QTest::newRow("gap zero keeps equal times") << two << QStringList{"A@5", "A@5"} << 0.0 << QStringList{"1:1/2", "1:2/2"};
    // The gap is measured between neighbours in time, not from the first frame. Sorted, the times
    // are 0, 8, 16 and 40: the first three are linked by steps of 8 although they span 16, and the
    // last is 24 away and stays single. The results still come back in input order, so c.jpg is
    // frame 3.
    QTest::newRow("chained, out of input order")
        << QStringList{"/f/c.jpg", "/f/a.jpg", "/f/b.jpg", "/f/d.jpg"} << QStringList{"A@16", "A@0", "A@8", "A@40"}
        << 10.0 << QStringList{"1:3/3", "1:1/3", "1:2/3", "-"};
    // The times lie one second apart, but each camera forms its own burst, and the other camera's
    // frames in between do not break it.
    QTest::newRow("two cameras in one folder interleaved")
        << QStringList{"/f/1.jpg", "/f/2.jpg", "/f/3.jpg", "/f/4.jpg"} << QStringList{"A@0", "B@1", "A@2", "B@3"}
        << 10.0 << QStringList{"1:1/2", "2:1/2", "1:2/2", "2:2/2"};
    QTest::newRow("same camera in two folders")
        << QStringList{"/f/a.jpg", "/g/a.jpg"} << QStringList{"A@0", "A@1"} << 10.0 << QStringList{"-", "-"};
    // Two file times one second apart stay single, and so does the photo without a time. The
    // camera times 0 and 3 still join across them as frames 1 and 2.
    QTest::newRow("missing and file times never join")
        << QStringList{"/f/1.jpg", "/f/2.jpg", "/f/3.jpg", "/f/4.jpg", "/f/5.jpg"}
        << QStringList{"A@0", "-", "file@1", "file@2", "A@3"} << 10.0 << QStringList{"1:1/2", "-", "-", "-", "1:2/2"};
}

void TestExporters::bursts()
{
    QFETCH(QStringList, paths);
    QFETCH(QStringList, times);
    QFETCH(double, gap);
    QFETCH(QStringList, expected);
    QList<PhotoMetadata> metas;
    for (const QString &t : times)
        metas << meta_from(t);
    QStringList got;
    // One result is expected for each photo, so comparing the whole list also catches a result
    // that is dropped or out of place.
    for (const BurstInfo &b : group_bursts(paths, metas, gap))
        got << burst_text(b);
    QCOMPARE(got, expected);
}

void TestExporters::burst_categories_data()
{
    // Each row gives the four frames of one burst: what each frame showed, which were marked by
    // hand, and the category each should end up with.
    QTest::addColumn<QStringList>("own");
    QTest::addColumn<QList<bool>>("manual");
    QTest::addColumn<QStringList>("expected");
    const QList<bool> none(4, false);
    QTest::newRow("one animal frame lifts the rest")
        << QStringList{"empty", "animal", "empty", "review"} << none << QStringList(4, "animal");
    // Order in the burst does not matter, only rank: person wins from the third place over the
    // vehicle in the first. Together with the next row this fixes person, vehicle, review, empty
    // from strongest to weakest.
    QTest::newRow("person over vehicle over review")
        << QStringList{"vehicle", "review", "person", "empty"} << none << QStringList(4, "person");
    QTest::newRow("review over empty") << QStringList{"empty", "review", "empty", "empty"} << none
                                       << QStringList(4, "review");
    // The first frame was marked empty by hand and the third cannot be read, so neither takes the
    // animal of the second. The fourth has no such protection and is lifted to animal.
    QTest::newRow("hand marks and unreadable keep their own")
        << QStringList{"empty", "animal", "unreadable", "empty"} << QList<bool>{true, false, false, false}
        << QStringList{"empty", "animal", "unreadable", "animal"};
    // A hand mark is fixed for its own frame but still takes part in the ranking, so the three
    // empty frames become vehicle.
    QTest::newRow("a hand mark counts for the others")
        << QStringList{"vehicle", "empty", "empty", "empty"} << QList<bool>{true, false, false, false}
        << QStringList{"vehicle", "vehicle", "vehicle", "vehicle"};
}

void TestExporters::burst_categories()
{
    QFETCH(QStringList, own);
    QFETCH(QList<bool>, manual);
    QFETCH(QStringList, expected);
    // Frames 0..3 form one burst; a fifth photo outside it keeps its own.
    QList<BurstInfo> info = {{1, 1, 4}, {1, 2, 4}, {1, 3, 4}, {1, 4, 4}, {}};
    QStringList with_single = own;
    with_single << CAT_EMPTY;
    QList<bool> manual5 = manual;
    manual5 << false;
    expected << CAT_EMPTY;
    // The namespace is needed here: inside the class the plain name finds this test slot first,
    // which hides the free function under test.
    QCOMPARE(bw::burst_categories(with_single, manual5, info), expected);
}

void TestExporters::detailed_csv()
{
    const QByteArray bytes = written([](QIODevice &d) { write_detailed_csv(d, fixture(), "/data/site"); });
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    QVERIFY(bytes.contains("\r\n"));
    const QList<QStringList> rows = read_csv(bytes);
    // One header row and four photos, the unreadable one included.
    QCOMPARE(rows.size(), 5);
    QCOMPARE(rows[0].mid(0, 4), (QStringList{"file", "category", "confidence", "path"}));
    // Cells are looked up by header name, so these checks do not depend on column positions. The
    // places that matter are compared separately through slices of the header.
    const auto row = [&](int r) {
        QHash<QString, QString> h;
        for (int i = 0; i < rows[0].size(); ++i)
            h.insert(rows[0][i], rows[r].value(i));
        return h;
    };
    QCOMPARE(row(1).value("path"), QStringLiteral("north/IMG_1.JPG"));
    QCOMPARE(row(1).value("capture_time"), QStringLiteral("2024-05-01T06:30:12"));
    QCOMPARE(row(1).value("camera"), QStringLiteral("ACME Cam A"));
    // The 0.1 person box is below the empty threshold and is not counted.
    QCOMPARE(row(1).value("box_count"), QStringLiteral("1"));
    QCOMPARE(row(1).value("top_label"), QStringLiteral("animal"));
    // The second photo shows nothing itself but is filed with its burst, so the two columns
    // differ: category carries the burst's result and frame_category the frame's own.
    QCOMPARE(row(2).value("category"), QStringLiteral("animal"));
    QCOMPARE(row(2).value("frame_category"), QStringLiteral("empty"));
    QCOMPARE(row(2).value("burst_id"), QStringLiteral("1"));
    QCOMPARE(row(2).value("burst_frame"), QStringLiteral("2/2"));
    QCOMPARE(row(3).value("file"), QStringLiteral("é,1.jpg"));
    // One form in the column; the offset, where the camera wrote one, beside it.
    QCOMPARE(row(3).value("capture_time"), QStringLiteral("2024-05-02T22:00:00"));
    QCOMPARE(row(3).value("utc_offset"), QStringLiteral("-05:00"));
    QCOMPARE(row(1).value("utc_offset"), QString());
    QCOMPARE(row(3).value("manual"), QStringLiteral("1"));
    QCOMPARE(row(3).value("burst_id"), QString());
    // Why a photo is Unreadable, as the same word in every language; the
    // columns added later follow it, so earlier ones keep their places.
    QCOMPARE(rows[0].mid(13, 3), (QStringList{"frame_time", "reason", "utc_offset"}));
    QCOMPARE(row(4).value("reason"), QStringLiteral("damaged"));
    QCOMPARE(row(1).value("reason"), QString());
}

void TestExporters::megadetector_json()
{
    const QByteArray bytes =
        written([](QIODevice &d) { write_megadetector_json(d, fixture(), "/data/site", "model.onnx"); });
    QJsonParseError err;
    const QJsonObject doc = QJsonDocument::fromJson(bytes, &err).object();
    QCOMPARE(err.error, QJsonParseError::NoError);
    QCOMPARE(doc.value("info").toObject().value("format_version").toString(), QStringLiteral("1.4"));
    QCOMPARE(doc.value("info").toObject().value("detector").toString(), QStringLiteral("model.onnx"));
    // Category ids are strings in this format, and the detections refer to them by these keys
    // rather than by name.
    QCOMPARE(doc.value("detection_categories").toObject(),
             (QJsonObject{{"1", "animal"}, {"2", "person"}, {"3", "vehicle"}}));
    const QJsonArray images = doc.value("images").toArray();
    QCOMPARE(images.size(), 4);
    const QJsonObject first = images[0].toObject();
    QCOMPARE(first.value("file").toString(), QStringLiteral("north/IMG_1.JPG"));
    const QJsonArray dets = first.value("detections").toArray();
    // Both boxes are written here, including the 0.1 person that the detailed CSV leaves out of
    // its count.
    QCOMPARE(dets.size(), 2);
    const QJsonObject animal = dets[0].toObject();
    QCOMPARE(animal.value("category").toString(), QStringLiteral("1"));
    QCOMPARE(animal.value("conf").toDouble(), 0.9);
    // x1 100..300 of 400, y1 50..150 of 200.
    QCOMPARE(animal.value("bbox").toArray(), (QJsonArray{0.25, 0.25, 0.5, 0.5}));
    QCOMPARE(dets[1].toObject().value("category").toString(), QStringLiteral("2"));
    QVERIFY(images[1].toObject().value("detections").toArray().isEmpty());
    QCOMPARE(images[2].toObject().value("file").toString(), QStringLiteral("south/é,1.jpg"));
    // The box 10,20 to 30,60 on a 100 by 100 image gives x 0.1, y 0.2, width 20/100 = 0.2 and
    // height 40/100 = 0.4.
    QCOMPARE(images[2].toObject().value("detections").toArray()[0].toObject().value("bbox").toArray(),
             (QJsonArray{0.1, 0.2, 0.2, 0.4}));
    // An unreadable photo keeps its entry, so the image count still matches the input, but it
    // carries a failure instead of a detections list.
    const QJsonObject bad = images[3].toObject();
    QVERIFY(bad.contains("failure"));
    QVERIFY(!bad.contains("detections"));
}

void TestExporters::camtrap_refuses_what_the_standard_requires()
{
    CamtrapOptions o;
    // Just the model name is set, so the error has to name the lack of a title, a contributor, a
    // place and an offset in one message.
    o.model_name = "model.onnx";
    try {
        build_camtrap_package(fixture(), "/data/site", o);
        QFAIL("a package without project, contributor, place and offset was built");
    } catch (const ExportError &e) {
        const QString t = e.text();
        QVERIFY2(t.contains("project title") && t.contains("contributor"), qPrintable(t));
        // Cam B's photos carry GPS and an offset; only the north folder lacks them.
        QVERIFY2(t.contains("coordinates for north (ACME Cam A)"), qPrintable(t));
        QVERIFY2(t.contains("UTC offset of the camera clock for north (ACME Cam A)"), qPrintable(t));
        QVERIFY2(!t.contains("Cam B"), qPrintable(t));
    }
    o.project = "P";
    // Everything else is now filled in, which leaves the blank name as the reason for refusal: a
    // contributor made of spaces does not count as one.
    o.contributors = {"  "};
    o.latitude = 1.0;
    o.longitude = 2.0;
    o.utc_offset = 3600;
    QVERIFY_THROWS_EXCEPTION(ExportError, build_camtrap_package(fixture(), "/data/site", o));
    o.contributors = {"Ann"};
    QList<ExportPhoto> dotted = fixture();
    // With a valid contributor in place, the file name starting with two dots is what has to be
    // refused.
    dotted[0].path = "/data/site/north/..hidden.jpg";
    QVERIFY_THROWS_EXCEPTION(ExportError, build_camtrap_package(dotted, "/data/site", o));
    // The same options with the unchanged photos must succeed. This shows that the two refusals
    // above came from the blank name and the dotted path, as an exception here would fail the
    // test.
    build_camtrap_package(fixture(), "/data/site", o);
}

namespace {

// Two deployments with and without GPS, a manual mark and an unreadable photo.
CamtrapPackage fen_package()
{
    CamtrapOptions o;
    o.project = QStringLiteral("Fen survey");
    o.contributors = {"Ann Example", "Bo Ørsted"};
    // The place and offset apply where a deployment has none of its own. Here that is the north
    // folder, since the south photos carry GPS and an offset in their metadata.
    o.latitude = 52.1;
    o.longitude = 5.25;
    o.utc_offset = 2 * 3600;
    o.model_name = "model.onnx";
    return build_camtrap_package(fixture(), "/data/site", o);
}

QStringList csv_column(const QList<QStringList> &rows, const QString &name)
{
    QStringList out;
    // The rows must include a header. A column name that is not in it gives index -1, and value()
    // then returns an empty text for each row rather than failing.
    const int i = int(rows[0].indexOf(name));
    for (int r = 1; r < rows.size(); ++r)
        out << rows[r].value(i);
    return out;
}

}  // namespace

void TestExporters::camtrap_descriptor_describes_the_package()
{
    const QJsonObject dp = QJsonDocument::fromJson(fen_package().datapackage).object();
    for (const char *key : {"resources", "profile", "created", "contributors", "project", "spatial", "temporal",
                            "taxonomic"})
        QVERIFY2(dp.contains(key), key);
    QVERIFY(dp.value("profile").toString().contains("/1.0.2/"));
    const QJsonObject project = dp.value("project").toObject();
    for (const char *key : {"title", "samplingDesign", "captureMethod", "individualAnimals", "observationLevel"})
        QVERIFY2(project.contains(key), key);
    QCOMPARE(dp.value("contributors").toArray().size(), 2);
    // The days follow the camera's clock. The last photo is at 22:00 with offset -05:00, which is
    // 03:00 on 3 May in UTC, yet the span ends on 2 May.
    QCOMPARE(dp.value("temporal").toObject(), (QJsonObject{{"start", "2024-05-01"}, {"end", "2024-05-02"}}));
    QCOMPARE(dp.value("spatial").toObject().value("type").toString(), QStringLiteral("Polygon"));
    // An empty list is right for photos without species names. That the key itself is present was
    // checked in the loop above.
    QVERIFY(dp.value("taxonomic").toArray().isEmpty());
    QVERIFY(QDateTime::fromString(dp.value("created").toString(), Qt::ISODate).isValid());
}

void TestExporters::camtrap_tables_hold_the_photos()
{
    const CamtrapPackage pkg = fen_package();
    const QList<QStringList> deployments = read_csv(pkg.deployments);
    const QList<QStringList> media = read_csv(pkg.media);
    const QList<QStringList> observations = read_csv(pkg.observations);
    // Sizes include the header: two deployments, one for each folder and camera, four media files
    // and one observation per photo.
    QCOMPARE(deployments.size(), 3);
    QCOMPARE(media.size(), 5);
    QCOMPARE(observations.size(), 5);
    // North borrows the given place and offset; south keeps its GPS and its own offset.
    QStringList starts = csv_column(deployments, "deploymentStart");
    QStringList lats = csv_column(deployments, "latitude");
    // Sorting frees the comparison from the order in which the deployments are written. The two
    // columns are sorted separately, so they no longer line up row by row.
    starts.sort();
    lats.sort();
    QCOMPARE(starts, (QStringList{"2024-05-01T06:30:12+02:00", "2024-05-02T22:00:00-05:00"}));
    QCOMPARE(lats, (QStringList{"47.5", "52.1"}));
    QCOMPARE(csv_column(media, "filePath"),
             (QStringList{"north/IMG_1.JPG", "north/IMG_2.JPG", "south/é,1.jpg", "south/bad.jpg"}));
    // Person becomes "human" and unreadable becomes "unclassified". The second photo counts as
    // animal through its burst although its own frame is empty.
    QCOMPARE(csv_column(observations, "observationType"), (QStringList{"animal", "animal", "human", "unclassified"}));
    QCOMPARE(csv_column(observations, "classificationMethod"),
             (QStringList{"machine", "machine", "human", "machine"}));
    // The hand-marked photo is credited to the first contributor in the options, the others to the
    // model name.
    QCOMPARE(csv_column(observations, "classifiedBy"),
             (QStringList{"model.onnx", "model.onnx", "Ann Example", "model.onnx"}));
    // Box and probability are filled for the first photo alone. The third has a person box too,
    // but its category was set by hand, so those cells stay blank.
    QCOMPARE(csv_column(observations, "bboxX"), (QStringList{"0.25", "", "", ""}));
    QCOMPARE(csv_column(observations, "bboxWidth"), (QStringList{"0.5", "", "", ""}));
    QCOMPARE(csv_column(observations, "classificationProbability"), (QStringList{"0.9", "", "", ""}));
    // The two frames of the burst share one event.
    QCOMPARE(csv_column(observations, "eventID")[0], csv_column(observations, "eventID")[1]);
}

void TestExporters::camtrap_tables_pass_the_schemas()
{
    // The schemas and the example tables are read from the shared folder, so this has to come
    // before the first use of its path.
    BW_REQUIRE_SHARED();
    const CamtrapPackage pkg = fen_package();
    const QList<QStringList> deployments = read_csv(pkg.deployments);
    const QList<QStringList> media = read_csv(pkg.media);
    const QList<QStringList> observations = read_csv(pkg.observations);
    const QString schemas = QDir(test::shared_dir()).filePath("data/camtrap-dp");
    QHash<QString, QSet<QString>> dep_keys, media_keys, obs_keys;
    QStringList problems = check_table(read_json(schemas + "/deployments-table-schema.json"), deployments, &dep_keys);
    problems += check_table(read_json(schemas + "/media-table-schema.json"), media, &media_keys);
    problems += check_table(read_json(schemas + "/observations-table-schema.json"), observations, &obs_keys);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    // What remains after the subtraction are ids that point to no row of the other table.
    // subtract() changes the set in place, which does no harm because each set is used up just
    // once and the mediaID set is a separate entry.
    QVERIFY(media_keys["deploymentID"].subtract(dep_keys["deploymentID"]).isEmpty());
    QVERIFY(obs_keys["mediaID"].subtract(media_keys["mediaID"]).isEmpty());

    // The checker sees a broken row, and the standard's own example passes it.
    QList<QStringList> broken = observations;
    broken[1][broken[0].indexOf("observationType")] = "deer";
    broken[2][broken[0].indexOf("eventStart")] = "2024-05-01 06:30:12";
    QCOMPARE(check_table(read_json(schemas + "/observations-table-schema.json"), broken, nullptr).size(), 2);
    const QString example = schemas + "/example/";
    // The opposite check: tables known to follow the standard must pass, so the checker is not
    // stricter than the schemas.
    for (const char *table : {"deployments", "media", "observations"}) {
        QFile f(example + table + ".csv");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList p = check_table(read_json(schemas + "/" + table + "-table-schema.json"),
                                          read_csv(f.readAll()), nullptr);
        QVERIFY2(p.isEmpty(), qPrintable(p.join('\n')));
    }
}

// A file's time is the day it was copied, not when it was taken: it marks the
// deployment's timestamps as having issues and stays out of its span while
// the camera's own times can give it.
void TestExporters::camtrap_deployments_keep_file_times_apart_data()
{
    QTest::addColumn<QStringList>("times");  // "exif@..." or "file@...", one photo each, one deployment
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("issues");
    QTest::addColumn<QString>("last_day");  // the package's temporal end
    // The copied file's time lies more than two years after the camera times, so it would show up
    // in the end of the span if it were counted.
    const QString a = "exif@2024-05-01T06:00:00", b = "exif@2024-05-03T07:00:00", copy = "file@2026-12-16T02:40:27";
    QTest::newRow("camera times only") << QStringList{a, b} << "2024-05-01T06:00:00+00:00"
                                       << "2024-05-03T07:00:00+00:00" << "" << "2024-05-03";
    // The span is the same as without the copy, and only the issues flag tells that a file time is
    // among the photos.
    QTest::newRow("a copy date among camera times")
        << QStringList{a, copy, b} << "2024-05-01T06:00:00+00:00" << "2024-05-03T07:00:00+00:00" << "true"
        << "2024-05-03";
    // With no camera time to go by, the file times do give the span. They are written with their
    // own +01:00, not with the +00:00 given in the options.
    QTest::newRow("file times only") << QStringList{copy, "file@2026-12-16T02:41:00"} << "2026-12-16T02:40:27+01:00"
                                     << "2026-12-16T02:41:00+01:00" << "true" << "2026-12-16";
}

void TestExporters::camtrap_deployments_keep_file_times_apart()
{
    QFETCH(QStringList, times);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, issues);
    QFETCH(QString, last_day);
    QList<ExportPhoto> photos;
    for (const QString &t : times) {
        PhotoMetadata md;
        md.taken = QDateTime::fromString(t.section('@', 1), Qt::ISODate);
        // As in camera_meta, this keeps the clock digits and removes the zone of the test machine.
        md.taken.setTimeSpec(Qt::UTC);
        const bool file = t.startsWith("file@");
        md.time_source = file ? TIME_FILE : TIME_ORIGINAL;
        if (file)
            md.utc_offset = 3600;  // the computer's zone, as read with the file's time
        // The number is the list size before the photo is added, so the names run IMG_0, IMG_1 and
        // so on and stay distinct within one folder.
        photos << photo(QStringLiteral("/data/site/IMG_%1.JPG").arg(photos.size()), CAT_EMPTY, 0.0, md);
    }
    CamtrapOptions o;
    o.project = "P";
    o.contributors = {"Ann"};
    o.latitude = 1.0;
    o.longitude = 2.0;
    // Zero is a real offset, not the lack of one: the camera times come out with +00:00.
    o.utc_offset = 0;
    const CamtrapPackage pkg = build_camtrap_package(photos, "/data/site", o);
    const QList<QStringList> deployments = read_csv(pkg.deployments);
    // A header and one deployment: photos with file times are not split off into a deployment of
    // their own.
    QCOMPARE(deployments.size(), 2);
    QCOMPARE(csv_column(deployments, "deploymentStart"), QStringList{start});
    QCOMPARE(csv_column(deployments, "deploymentEnd"), QStringList{end});
    QCOMPARE(csv_column(deployments, "timestampIssues"), QStringList{issues});
    const QJsonObject dp = QJsonDocument::fromJson(pkg.datapackage).object();
    QCOMPARE(dp.value("temporal").toObject().value("end").toString(), last_day);
    // Every photo keeps its own time in the media table.
    QCOMPARE(read_csv(pkg.media).size(), times.size() + 1);
}

void TestExporters::plain_csv_unchanged_and_files_written_whole()
{
    QTemporaryDir dir;
    QList<PhotoRecord> records;
    // The names cover a leading equals sign and a comma, both of which matter in a CSV cell. The
    // third record gets no category and is expected to be left out of the exports.
    for (const QString name : {"=cmd.jpg", "b,c.jpg", "unsorted.jpg"}) {
        PhotoRecord r;
        r.path = dir.filePath(name);
        test::write_file(r.path, "x");
        if (name != QLatin1String("unsorted.jpg")) {
            r.category = CAT_ANIMAL;
            r.max_conf = 0.75;
        }
        records << r;
    }
    // The format is not set, so this also shows that the default is the plain results CSV.
    ExportRequest req;
    req.out_path = dir.filePath("plain.csv");
    test::export_through_session(records, req);
    // The first two records are the sorted ones. Comparing raw bytes with write_results_csv means
    // that quoting, line ends and byte order mark must match too.
    QList<PhotoRecord> sorted = records.mid(0, 2);
    const QByteArray expected = written([&](QIODevice &d) { write_results_csv(d, sorted); });
    QFile f(req.out_path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), expected);

    req.format = FORMAT_MEGADETECTOR;
    req.out_path = dir.filePath("md.json");
    test::export_through_session(records, req);
    QCOMPARE(read_json(req.out_path).value("images").toArray().size(), 2);

    // A package never replaces a folder: the next one goes beside it.
    req.format = FORMAT_CAMTRAP_DP;
    req.out_path = dir.filePath("pkg");
    req.options = test::complete_package_details();
    // The returned path is the one really written. The second call asks for the same name while
    // the folder exists and so has to answer with another.
    QCOMPARE(test::export_through_session(records, req), dir.filePath("pkg"));
    const QString second = test::export_through_session(records, req);
    QVERIFY(second != dir.filePath("pkg"));
    // Four files make a package: the descriptor and the tables for deployments, media and
    // observations.
    QCOMPARE(QDir(second).entryList(QDir::Files).size(), 4);
    // Names starting with a dot are hidden on Unix and would not be listed without the Hidden
    // flag, so the check for leftover temporary files would pass for nothing.
    const QStringList leftovers = QDir(dir.path()).entryList({".bw-*"}, QDir::Files | QDir::Hidden);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(',')));

    // An id that no exporter has must raise an error rather than fall back to the default format.
    req.format = "xml";
    QVERIFY_THROWS_EXCEPTION(ExportError, test::export_through_session(records, req));
}

namespace {

// Takes the id of a built-in format.
class TakenIdExporter : public FileExporter {
public:
    QString id() const override { return FORMAT_CSV; }
    QString description() const override { return QStringLiteral("impostor"); }
    QString suggested_name() const override { return QStringLiteral("x.csv"); }
    QString out_hint() const override { return QStringLiteral("FILE.csv"); }
    // Nothing needs writing, because this exporter exists to be turned away when it is registered.
    void write(QIODevice &, const ExportJob &) const override {}
};

}  // namespace

// A format registered at run time is offered and written like the built-in
// ones: the command line's choices and help read the same registry.
void TestExporters::a_registered_format_joins_the_others()
{
    const QStringList builtin = {FORMAT_CSV, FORMAT_CSV_DETAILED, FORMAT_MEGADETECTOR, FORMAT_CAMTRAP_DP};
    // The ids come in a fixed order with the built-in ones first, and a new one goes to the end.
    // This has to be read before the registration below.
    QCOMPARE(export_format_ids(), builtin);
    const QString id = test::register_lines_exporter();
    QCOMPARE(export_format_ids(), builtin + QStringList{id});
    QCOMPARE(export_format_choices(), QStringLiteral("csv (default), csv-detailed, megadetector, camtrap-dp or lines"));
    // The ids are padded to a common width: the longest has 12 letters and two spaces follow, so
    // the 5 letters of "lines" take 9 spaces. The text ends without a line break.
    QVERIFY2(export_formats_help(2).endsWith(QStringLiteral("\n  lines         one line per photo: file and category")),
             qPrintable(export_formats_help(2)));
    QVERIFY(!register_exporter(std::make_unique<TakenIdExporter>()));
    // The description shows that the built-in exporter still answers to the id after the refused
    // registration, and was not replaced by the impostor.
    QCOMPARE(find_exporter(FORMAT_CSV)->description(), QStringLiteral("the results CSV: file, category, confidence, full path"));

    QTemporaryDir dir;
    PhotoRecord r;
    r.path = dir.filePath("a.jpg");
    r.category = CAT_ANIMAL;
    ExportRequest req;
    req.format = id;
    req.out_path = dir.filePath("out.txt");
    QCOMPARE(test::export_through_session({r}, req), req.out_path);
    QFile f(req.out_path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("a.jpg animal\n"));
}

// A clip's row names the time into the clip of the detection that decided
// it; photos leave it empty.
void TestExporters::clips_carry_the_time_of_their_best_frame()
{
    PhotoMetadata md = camera_meta("Cam A", "2024-05-01T06:30:12", 400, 200);
    // The weaker detection comes first in the list, so taking the first instead of the most
    // confident one would give 3.5 and fail.
    Detection weak = det(CAT_ANIMAL, 0.4, {0, 0, 100, 100});
    weak.frame_time = 3.5;
    Detection best = det(CAT_ANIMAL, 0.8, {100, 50, 300, 150});
    best.frame_time = 12.75;
    const QList<ExportPhoto> items = {photo("/data/site/north/CLIP_1.MP4", CAT_ANIMAL, 0.8, md, {weak, best}),
                                      photo("/data/site/north/IMG_1.JPG", CAT_ANIMAL, 0.9, md,
                                            {det(CAT_ANIMAL, 0.9, {100, 50, 300, 150})})};

    const QList<QStringList> rows = read_csv(written([&](QIODevice &d) { write_detailed_csv(d, items, "/data/site"); }));
    const int col = int(rows[0].indexOf("frame_time"));
    // The position is fixed as well as the name, since readers may go by column number.
    QCOMPARE(col, 13);
    QCOMPARE(rows[1][col], QStringLiteral("12.75"));
    QCOMPARE(rows[2][col], QString());

    const QJsonObject md_json = QJsonDocument::fromJson(written([&](QIODevice &d) {
                                                            write_megadetector_json(d, items, "/data/site", "m.onnx");
                                                        })).object();
    const QJsonArray clip_dets = md_json["images"].toArray()[0].toObject()["detections"].toArray();
    // The JSON keeps both detections of the clip in input order, each with its own time, where the
    // CSV names just the deciding one.
    QCOMPARE(clip_dets.size(), 2);
    QCOMPARE(clip_dets[1].toObject()["frame_time"].toDouble(), 12.75);
    // For a photo the key is left out altogether rather than written as zero, which would look
    // like the first frame of a clip.
    QVERIFY(!md_json["images"].toArray()[1].toObject()["detections"].toArray()[0].toObject().contains("frame_time"));

    CamtrapOptions o;
    o.project = QStringLiteral("Clips");
    o.contributors = {"Ann Example"};
    o.latitude = 52.1;
    o.longitude = 5.25;
    o.utc_offset = 0;
    const CamtrapPackage pkg = build_camtrap_package(items, "/data/site", o);
    const QList<QStringList> media = read_csv(pkg.media);
    const QList<QStringList> obs = read_csv(pkg.observations);
    QCOMPARE(media[1][media[0].indexOf("fileMediatype")], QStringLiteral("video/mp4"));
    QCOMPARE(media[1][media[0].indexOf("timestamp")], QStringLiteral("2024-05-01T06:30:12+00:00"));
    // The event starts at the deciding frame, not at the start of the clip: 06:30:12 plus 12.75 s
    // is 06:30:24.75, written in whole seconds with the rest cut off, not rounded up. The media
    // timestamp above keeps the start of the clip.
    QCOMPARE(obs[1][obs[0].indexOf("eventStart")], QStringLiteral("2024-05-01T06:30:24+00:00"));
    QCOMPARE(obs[2][obs[0].indexOf("eventStart")], QStringLiteral("2024-05-01T06:30:12+00:00"));
}

void TestExporters::utc_offsets_data()
{
    QTest::addColumn<QString>("text");
    // The value -1 can stand for a refusal because no row expects an offset of minus one second.
    QTest::addColumn<int>("seconds");  // -1 for refused
    QTest::newRow("clock") << "+02:00" << 7200;
    // The sign covers the minutes too: -(5 × 3600 + 30 × 60) = -19800. The decimal form in the
    // next row, -5.5 × 3600, gives the same.
    QTest::newRow("compact negative") << "-0530" << -19800;
    QTest::newRow("hours") << "-5.5" << -19800;
    QTest::newRow("zulu") << "Z" << 0;
    QTest::newRow("beyond 14 h") << "+15:00" << -1;
    // The hour is within range, so it is the 75 minutes that have to be refused instead of being
    // carried over into 02:15.
    QTest::newRow("bad minutes") << "+01:75" << -1;
    QTest::newRow("text") << "CET" << -1;
}

void TestExporters::utc_offsets()
{
    QFETCH(QString, text);
    QFETCH(int, seconds);
    const std::optional<int> got = parse_utc_offset(text);
    QCOMPARE(got.value_or(-1), seconds);
    // An accepted offset must survive being written and read again. "-5.5" gives -19800, and the
    // text made from that has to parse back to -19800. Refused texts have no value to write, hence
    // the condition.
    if (got)
        QCOMPARE(parse_utc_offset(utc_offset_text(*got)), got);
}

// The tests need no window system, so this main starts them without a GUI application. The moc
// include has to stay below the class, because the class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestExporters)
#include "test_exporters.moc"
