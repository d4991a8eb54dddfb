/*
 * Tests read_onnx_file by comparing the facts it reports (IR version, producer, inputs, outputs,
 * metadata) with known answers, and by feeding it broken bytes that must end in an error or in
 * bounded work. Model bytes are built from the inside out by small encoders that nest into one
 * another, written to a temporary directory and read back, mostly through timed_read. Other rows
 * take their files from the generated or shared model directories, and are skipped or left out
 * when those are absent. Each data slot fills a table whose rows its partner test then fetches by
 * column name, so both must agree on names and types.
 */
#include "core/detect/onnx_file.h"
#include "platform/platform.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>

using namespace bw;

using Dims = QList<qint64>;

namespace {

// Any single read, however hostile the file, ends well within this.
constexpr qint64 READ_LIMIT_MS = 2000;

// Protobuf's wire format, for files made here.
QByteArray varint(quint64 v)
{
    // Takes seven bits at a time, lowest group first, and sets the top bit while more follow. 640
    // gives 0x80 and then 0x05. The loop tests at its end, so that zero still produces its one
    // byte.
    QByteArray out;
    do {
        out += char((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return out;
}

// A number field: the tag is the field number shifted by three, with wire type 0 in the low bits.
// num(1, 7) is 08 07. Negative values arrive here as huge unsigned ones and take ten bytes.
QByteArray num(quint32 field, quint64 v)
{
    return varint(quint64(field) << 3) + varint(v);
}

// A length-delimited field, wire type 2, used for texts and nested messages alike. The length
// counts the content's bytes only: len(1, "x") is 0a 01 78.
QByteArray len(quint32 field, const QByteArray &content)
{
    return varint((quint64(field) << 3) | 2) + varint(quint64(content.size())) + content;
}

// One dimension, already wrapped as an entry of the shape's repeated field 1, so that a whole
// shape is just several of these added together: dim(1) + dim(3).
QByteArray dim(qint64 value)
{
    return len(1, num(1, quint64(value)));
}

// ValueInfoProto of a tensor with these encoded dimensions.
QByteArray tensor(const QByteArray &name, const QByteArray &dims, int elem_type = 1)
{
    // Field 2 is the type, its field 1 the tensor type, which holds the element type and then the
    // shape. Empty `dims` still writes a shape of length zero, which differs from leaving the
    // shape out; rows that need no shape at all build the message by hand.
    return len(1, name) + len(2, len(1, num(1, quint64(elem_type)) + len(2, dims)));
}

// Field 7 of the model. It is kept apart from model_of so that a row can write several graphs, or
// one without an IR version before it.
QByteArray graph_of(const QByteArray &content)
{
    return len(7, content);
}

// ModelProto: IR 7 and a graph.
QByteArray model_of(const QByteArray &graph_content, const QByteArray &extra = {})
{
    // `extra` follows the graph at the model's own level, which is where metadata entries (field
    // 14) belong.
    return num(1, 7) + graph_of(graph_content) + extra;
}

// Inputs are field 11 of a graph and outputs field 12. The output is fixed, so rows built on this
// vary the input alone.
QByteArray simple_graph(const QByteArray &input_dims)
{
    return len(11, tensor("in", input_dims)) + len(12, tensor("out", dim(1)));
}

QByteArray repeated(const QByteArray &part, int times)
{
    QByteArray out;
    // Reserved at once, because some rows repeat a part millions of times.
    out.reserve(part.size() * times);
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

QString write_temp(const QTemporaryDir &dir, const QByteArray &bytes, const QString &name = QStringLiteral("m.onnx"))
{
    const QString path = dir.filePath(name);
    // Names are reused within one directory, so the earlier file goes first and nothing of it can
    // remain behind shorter new content.
    QFile::remove(path);
    return test::write_file(path, bytes);
}

QByteArray file_bytes(const QString &path)
{
    // A file that cannot be opened gives the same empty array as an empty file; callers notice
    // through their later checks.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The dimensions as the list type that the test tables and QCOMPARE use.
Dims dims_of(const OnnxTensorInfo &t)
{
    return Dims(t.dims.begin(), t.dims.end());
}

// The read, with its time checked and its cost and time handed back.
OnnxFileFacts timed_read(const QString &path, OnnxReadCost *cost = nullptr, double *ms = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    OnnxFileFacts facts = read_onnx_file(path, cost);
    // Taken before anything else, so that the figure covers the read alone.
    const qint64 elapsed = timer.nsecsElapsed();
    if (ms)
        *ms = double(elapsed) / 1e6;
    // Only a warning: QVERIFY returns without a value, which a function that hands back facts
    // cannot do. Whole milliseconds are compared, so 2000.9 ms still passes.
    if (elapsed / 1000000 > READ_LIMIT_MS)
        qWarning("read took %lld ms", elapsed / 1000000);
    return facts;
}

#ifdef Q_OS_LINUX
// Peak memory growth of `fn` in KiB, or -1 where the system does not let the
// peak be reset.
qint64 peak_growth_kib(const std::function<void()> &fn)
{
    // Finds the line that starts with `key` and takes its first word as a number: "VmRSS:   5120
    // kB" gives 5120. A file that does not open or a key that is not there gives -1.
    const auto status = [](const char *key) -> qint64 {
        QFile f(QStringLiteral("/proc/self/status"));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith(key))
                return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
        return -1;
    };
    // Writing 5 here sets the process's peak resident size back to its current size. Without that,
    // VmHWM would still hold the peak of an earlier, larger row.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        return -1;
    // QFile buffers the byte, so closing is what passes it to the kernel. This has to come before
    // the starting size is taken and before `fn` runs.
    clear.close();
    // The resident size before against the highest size reached since: 50000 before and a peak of
    // 90000 give a growth of 40000 KiB, even if `fn` has freed it all by the time it returns.
    const qint64 before = status("VmRSS:");
    fn();
    const qint64 peak = status("VmHWM:");
    return before < 0 || peak < 0 ? -1 : peak - before;
}
#endif

// Checks one tensor against its entry in facts.json; `where` names the tensor in the failure text.
// A failed check marks the test as failed but returns from this helper only, so the caller goes on
// to the next tensor.
void compare_tensor(const OnnxTensorInfo &got, const QJsonObject &want, const QString &where)
{
    QVERIFY2(got.name == want.value("name").toString(), qPrintable(where + ": name " + got.name));
    QVERIFY2(got.elem_type == want.value("elem_type").toInt(), qPrintable(where + ": element type"));
    QVERIFY2(got.has_shape == want.value("has_shape").toBool(), qPrintable(where + ": has_shape"));
    Dims dims;
    // toInteger keeps all 64 bits, which dimensions such as 2^32 + 640 need.
    for (const QJsonValue &d : want.value("dims").toArray())
        dims << d.toInteger();
    QStringList params;
    for (const QJsonValue &p : want.value("params").toArray())
        params << p.toString();
    QVERIFY2(dims_of(got) == dims, qPrintable(where + ": dims"));
    // The symbols run parallel to the dimensions, with an empty string where a dimension has none:
    // {-1, 4} goes with {"n", ""}.
    QVERIFY2(got.dim_params == params, qPrintable(where + ": dim_params " + got.dim_params.join(',')));
}

bool same_tensors(const QList<OnnxTensorInfo> &a, const QList<OnnxTensorInfo> &b)
{
    // With both ends given, std::equal is false for lists of different length, so a lost tensor
    // counts as a difference. The order counts as well.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const OnnxTensorInfo &x, const OnnxTensorInfo &y) {
        return x.name == y.name && x.elem_type == y.elem_type && x.dims == y.dims && x.dim_params == y.dim_params
               && x.has_shape == y.has_shape;
    });
}

// A damaged copy gives an error, or facts that the whole file has too: a cut
// at the end of a top-level field may leave only later metadata out.
void check_damaged_copy(const OnnxFileFacts &got, const OnnxFileFacts &whole, const QString &what)
{
    // Any error is an acceptable answer for a damaged copy; the checks below bind only a read that
    // claims success.
    if (!got.ok())
        return;
    QVERIFY2(got.ir_version == whole.ir_version, qPrintable(what));
    QVERIFY2(same_tensors(got.inputs, whole.inputs), qPrintable(what));
    QVERIFY2(same_tensors(got.outputs, whole.outputs), qPrintable(what));
    // Walks the copy's entries, not the whole file's: entries lost to the cut are allowed, while
    // one that came back with a different value fails.
    for (auto it = got.metadata.cbegin(); it != got.metadata.cend(); ++it)
        QVERIFY2(whole.metadata.value(it.key()) == it.value(), qPrintable(what));
}

QString generated(const QString &relative)
{
    return QDir(test::test_models_dir()).filePath(relative);
}

// A macro because QSKIP has to return from the test slot itself, which a helper function could not
// do for its caller. The loop around it makes it one statement. In the data slots it stands after
// the columns and before the first row.
#define REQUIRE_GENERATED()                                                                        \
    do {                                                                                           \
        if (!QFile::exists(generated(QStringLiteral("facts.json"))))                               \
            QSKIP("generated test models are absent (no Python with onnx at build time)");         \
    } while (false)

}  // namespace

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data is
// not a test itself: it fills the table for the slot of the same name, which then runs once for
// each row.
class TestOnnxFile : public QObject {
    Q_OBJECT

private slots:
    void generated_models_read_as_protobuf_reads_them_data();
    void generated_models_read_as_protobuf_reads_them();
    void declared_facts_data();
    void declared_facts();
    void shared_models_read_in_milliseconds_data();
    void shared_models_read_in_milliseconds();
    void weights_are_passed_unread();
    void hostile_bytes_data();
    void hostile_bytes();
    void cut_and_scrambled_models_data();
    void cut_and_scrambled_models();
    void paths_with_any_characters();
    void files_that_cannot_be_opened();
};

// Every model the build generates, against what python-onnx's protobuf
// parser read back from the saved file (facts.json).
void TestOnnxFile::generated_models_read_as_protobuf_reads_them_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QJsonObject>("want");
    REQUIRE_GENERATED();
    const QJsonObject all = QJsonDocument::fromJson(file_bytes(generated(QStringLiteral("facts.json")))).object();
    // An unreadable or malformed facts.json parses to an empty object, which would leave no rows
    // and nothing tested. The lower bound turns that into a failure.
    QVERIFY(all.size() >= 30);
    // The key is both the row's name and the model's path within the generated directory.
    for (auto it = all.begin(); it != all.end(); ++it)
        QTest::newRow(qPrintable(it.key())) << it.key() << it.value().toObject();
}

void TestOnnxFile::generated_models_read_as_protobuf_reads_them()
{
    QFETCH(QString, file);
    QFETCH(QJsonObject, want);
    const OnnxFileFacts got = timed_read(generated(file));
    QVERIFY2(got.ok(), qPrintable(got.error));
    QCOMPARE(got.ir_version, want.value("ir_version").toInteger());
    QCOMPARE(got.producer, want.value("producer").toString());
    const QJsonArray inputs = want.value("inputs").toArray();
    const QJsonArray outputs = want.value("outputs").toArray();
    // The counts come first because the loops below index `got` by the expected lists' positions;
    // a mismatch returns here instead of reaching past the end.
    QCOMPARE(got.inputs.size(), inputs.size());
    QCOMPARE(got.outputs.size(), outputs.size());
    for (int i = 0; i < inputs.size(); ++i)
        compare_tensor(got.inputs[i], inputs[i].toObject(), QStringLiteral("input %1").arg(i));
    for (int i = 0; i < outputs.size(); ++i)
        compare_tensor(got.outputs[i], outputs[i].toObject(), QStringLiteral("output %1").arg(i));
    const QJsonObject meta = want.value("metadata").toObject();
    // Equal counts together with a match for each expected key mean that no surplus entry goes
    // unnoticed.
    QCOMPARE(got.metadata.size(), meta.size());
    for (auto it = meta.begin(); it != meta.end(); ++it)
        QCOMPARE(got.metadata.value(it.key()), it.value().toString());
}

// What the detector decides from, written out by hand, so that a fault
// shared with the sidecar's writer cannot hide.
void TestOnnxFile::declared_facts_data()
{
    // `inputs` names all inputs that should remain, in order. The in_ and out_ columns describe
    // the first input and the first output only. An empty meta_key means that the row checks no
    // metadata.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<int>("in_type");
    QTest::addColumn<Dims>("in_dims");
    QTest::addColumn<QStringList>("in_params");
    QTest::addColumn<int>("out_type");
    QTest::addColumn<Dims>("out_dims");
    QTest::addColumn<QStringList>("out_params");
    QTest::addColumn<QString>("meta_key");
    QTest::addColumn<QString>("meta_value");
    REQUIRE_GENERATED();
    // Empty symbols for shapes whose dimensions have no names: four for an image input, three for
    // the usual output.
    const QStringList none{"", "", "", ""};
    const QStringList three{"", "", ""};
    const QString coco = QStringLiteral("/coco-yolox-s.onnx");
    QTest::newRow("YOLOX 416") << "fixed416" + coco << QStringList{"images"} << 1 << Dims{1, 3, 416, 416} << none
                               << 1 << Dims{1, 3549, 85} << three << QString() << QString();
    // A symbolic dimension is expected as -1, with its name at the same position in the symbols.
    QTest::newRow("symbolic input") << "symbolic" + coco << QStringList{"images"} << 1 << Dims{1, 3, -1, -1}
                                    << QStringList{"", "", "height", "width"} << 1 << Dims{1, 8400, 85} << three
                                    << QString() << QString();
    QTest::newRow("YOLOv5 style") << "families/md5-style.onnx" << QStringList{"images"} << 1 << Dims{1, 3, 320, 320}
                                  << none << 1 << Dims{1, 6300, 8} << three << "stride" << "32";
    QTest::newRow("YOLOv8 symbolic output")
        << "more/v8-symbolic.onnx" << QStringList{"images"} << 1 << Dims{1, 3, 320, 320} << none << 1
        << Dims{1, 7, -1} << QStringList{"", "", "anchors"} << "imgsz" << "[320, 320]";
    // Element types are ONNX's own numbers: 1 is float, 7 is int64 and 10 is float16.
    QTest::newRow("float16 output") << "hostile/half-out.onnx" << QStringList{"images"} << 1 << Dims{1, 3, 416, 416}
                                    << none << 10 << Dims{1, 3549, 85} << three << QString() << QString();
    QTest::newRow("int64 output") << "hostile/int-out.onnx" << QStringList{"images"} << 1 << Dims{1, 3, 416, 416}
                                  << none << 7 << Dims{1, 3549, 85} << three << QString() << QString();
    // 4294967936 is 2^32 + 640. Kept in 32 bits it would turn into a harmless-looking 640, so the
    // row fails if the reader narrows it anywhere.
    QTest::newRow("input 2^32+640") << "hostile/input-2p32.onnx" << QStringList{"images"} << 1
                                    << Dims{1, 3, 4294967936LL, 4294967936LL} << none << 1 << Dims{1, 8400, 85}
                                    << three << QString() << QString();
    QTest::newRow("imgsz 40000") << "hostile/imgsz-40000.onnx" << QStringList{"images"} << 1 << Dims{1, 3, -1, -1}
                                 << QStringList{"", "", "height", "width"} << 1 << Dims{1, 7, 2100} << three
                                 << "imgsz" << "[40000, 40000]";
    // Models of IR 3 list their initializers among the graph inputs. Only `data` may be left once
    // the weights are taken out.
    QTest::newRow("IR 3, weights listed as inputs")
        << "reader/weights-listed.onnx" << QStringList{"data"} << 1 << Dims{-1, 4} << QStringList{"n", ""} << 1
        << Dims{-1, 4} << QStringList{"n", ""} << QString() << QString();
    QTest::newRow("sparse weight listed as input") << "reader/sparse-listed.onnx" << QStringList{"x"} << 1 << Dims{2, 3}
                                                   << QStringList{"", ""} << 1 << Dims{2, 3} << QStringList{"", ""}
                                                   << QString() << QString();
    // Both first tensors have empty dimensions here, the input for want of a shape and the output
    // as a scalar. The columns cannot tell these apart, so declared_facts has further checks for
    // this file.
    QTest::newRow("texts and odd dimensions")
        << "reader/described.onnx" << QStringList{QString::fromUtf8(u8"图像"), "mixed"} << 10 << Dims{}
        << QStringList{} << 7 << Dims{} << QStringList{} << "names" << QString::fromUtf8(u8"{0: '鹿', 1: 'fox'}");
}

void TestOnnxFile::declared_facts()
{
    QFETCH(QString, file);
    QFETCH(QStringList, inputs);
    QFETCH(int, in_type);
    QFETCH(Dims, in_dims);
    QFETCH(QStringList, in_params);
    QFETCH(int, out_type);
    QFETCH(Dims, out_dims);
    QFETCH(QStringList, out_params);
    QFETCH(QString, meta_key);
    QFETCH(QString, meta_value);
    const OnnxFileFacts got = read_onnx_file(generated(file));
    QVERIFY2(got.ok(), qPrintable(got.error));
    QStringList names;
    for (const OnnxTensorInfo &t : got.inputs)
        names << t.name;
    // Each row expects at least one input, so this comparison also guards the inputs[0] accesses
    // below.
    QCOMPARE(names, inputs);
    QCOMPARE(got.inputs[0].elem_type, in_type);
    QCOMPARE(dims_of(got.inputs[0]), in_dims);
    QCOMPARE(got.inputs[0].dim_params, in_params);
    QCOMPARE(got.outputs[0].elem_type, out_type);
    QCOMPARE(dims_of(got.outputs[0]), out_dims);
    QCOMPARE(got.outputs[0].dim_params, out_params);
    if (!meta_key.isEmpty())
        QCOMPARE(got.metadata.value(meta_key), meta_value);
    if (file == QLatin1String("reader/described.onnx")) {
        // No shape at all, against a scalar's empty one; a dimension that is
        // neither number nor symbol, a negative one, a giant one kept whole.
        QVERIFY(!got.inputs[0].has_shape);
        QVERIFY(got.outputs[0].has_shape);
        // The declared 0 stays 0 and is not mixed up with -1, which stands for an unknown
        // dimension. The first -1 is a symbol and finds its name, "batch", in the next check.
        QCOMPARE(dims_of(got.inputs[1]), (Dims{-1, 4294967936LL, 0, -1, 1, -1}));
        QCOMPARE(got.inputs[1].dim_params, (QStringList{"batch", "", "", "", "", ""}));
        QCOMPARE(got.outputs[1].name, QStringLiteral("boxes"));
        QCOMPARE(got.outputs[1].elem_type, 0);
        QCOMPARE(got.producer, QStringLiteral("pytorch"));
        QCOMPARE(got.ir_version, qint64(8));
        QCOMPARE(got.metadata.value(QString()), QStringLiteral("empty key"));
        QCOMPARE(got.metadata.value(QStringLiteral("long")).size(), 100000);
    }
}

void TestOnnxFile::shared_models_read_in_milliseconds_data()
{
    // `side` is the expected height and width of the input, `rows` the middle dimension of the
    // output.
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("rows");
    QTest::newRow("YOLOX nano") << "models/yolox-nano/coco-yolox-s.onnx" << 416 << 3549;
    QTest::newRow("YOLOX-s architecture") << "models/yolox-s-arch/coco-yolox-s.onnx" << 640 << 8400;
}

// The product's kind of model, weights and all: its facts come from a few
// reads of a few kilobytes.
void TestOnnxFile::shared_models_read_in_milliseconds()
{
    QFETCH(QString, file);
    QFETCH(int, side);
    QFETCH(int, rows);
    BW_REQUIRE_SHARED();
    const QString path = QDir(test::shared_dir()).filePath(file);
    if (!QFile::exists(path))
        QSKIP("this shared model is absent");
    std::vector<double> times;
    OnnxReadCost cost;
    OnnxFileFacts got;
    // Each round overwrites `got` and adds one time, so the facts checked below are those of the
    // last read.
    for (int i = 0; i < 15; ++i) {
        double ms = 0;
        got = timed_read(path, &cost, &ms);
        times.push_back(ms);
    }
    QVERIFY2(got.ok(), qPrintable(got.error));
    QCOMPARE(got.ir_version, qint64(6));
    QCOMPARE(got.producer, QStringLiteral("pytorch"));
    QCOMPARE(got.inputs.size(), 1);
    QCOMPARE(got.inputs[0].name, QStringLiteral("images"));
    QCOMPARE(got.inputs[0].elem_type, 1);
    QCOMPARE(dims_of(got.inputs[0]), (Dims{1, 3, side, side}));
    QCOMPARE(got.outputs.size(), 1);
    QCOMPARE(got.outputs[0].name, QStringLiteral("output"));
    QCOMPARE(dims_of(got.outputs[0]), (Dims{1, rows, 85}));
    // Once sorted, index 15 / 2 = 7 is the median, which a single slow read cannot shift far.
    std::sort(times.begin(), times.end());
    const qint64 size = QFileInfo(path).size();
    qInfo("%s: %.1f MB read in %.3f ms (median of 15; first %.3f), %d reads, %lld bytes", qPrintable(file),
          double(size) / 1e6, times[times.size() / 2], times.front(), cost.reads, cost.bytes);
    // At most a quarter of the file and never 2 MiB or more: a 4 MB model may cost just under 1
    // MB, and a 36 MB one just under 2097152 bytes. A reader that loads the weights breaks this on
    // any machine, however fast.
    QVERIFY2(cost.bytes < std::min<qint64>(size / 4, 2 << 20), qPrintable(QString::number(cost.bytes)));
}

// A 300 MB file whose weights lie between the inputs it lists: the reader
// passes them by position. The weights are a hole in a sparse file, so
// reading them would cost seconds where the reader takes milliseconds.
void TestOnnxFile::weights_are_passed_unread()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.onnx"));
    const qint64 weight_bytes = 300ll << 20;
    // The graph is laid out as the input, the weight with its data, the weight's listing as an
    // input, and the output. The last two can be reached only by getting past the data.
    const QByteArray input = len(11, tensor("images", dim(1) + dim(3) + dim(1280) + dim(1280)));
    const QByteArray weight_listed = len(11, tensor("w", dim(1)));
    // The start of the weight: element type, name, then the tag and length of the raw data in
    // field 9. The data is not in memory, so len() cannot be used and the lengths are written by
    // hand here and in the next two headers.
    const QByteArray tensor_head = num(2, 1) + len(8, "w") + varint((9 << 3) | 2) + varint(quint64(weight_bytes));
    // This length covers the start of the weight and the 314572800 bytes of data after it.
    const QByteArray initializer_head = varint((5 << 3) | 2) + varint(quint64(tensor_head.size() + weight_bytes)) + tensor_head;
    const QByteArray tail = len(12, tensor("output", dim(1) + dim(100800) + dim(85)));
    // Has to add up every part written inside the graph. A part added to the file but not to this
    // sum would move the graph's end, and the reader would take the remainder for fields of the
    // model.
    const qint64 graph_size = input.size() + initializer_head.size() + weight_bytes + weight_listed.size() + tail.size();
    const QByteArray head = num(1, 8) + varint((7 << 3) | 2) + varint(quint64(graph_size)) + input + initializer_head;
    // What follows the data: the rest of the graph, and then a metadata entry that lies outside
    // the graph and so is not in graph_size.
    const QByteArray after = weight_listed + tail + len(14, len(1, "imgsz") + len(2, "1280"));
    {
        // The inner scope closes the file, and with that flushes it, before the reader opens it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(head) == head.size());
        // Growing the file makes a gap that reads as zeros, which stands for the weight's data.
        QVERIFY(f.resize(head.size() + weight_bytes));
        // resize does not move the write position to the new end; without the seek, the tail would
        // land at the start of the gap.
        QVERIFY(f.seek(head.size() + weight_bytes));
        QVERIFY(f.write(after) == after.size());
    }
    OnnxReadCost cost;
    double ms = 0;
    const OnnxFileFacts got = timed_read(path, &cost, &ms);
    QVERIFY2(got.ok(), qPrintable(got.error));
    // `w` is listed as an input after its data, and still has to be dropped.
    QCOMPARE(got.inputs.size(), 1);
    QCOMPARE(dims_of(got.inputs[0]), (Dims{1, 3, 1280, 1280}));
    QCOMPARE(dims_of(got.outputs[0]), (Dims{1, 100800, 85}));
    QCOMPARE(got.metadata.value(QStringLiteral("imgsz")), QStringLiteral("1280"));
    qInfo("300 MB model: %.3f ms, %d reads, %lld bytes", ms, cost.reads, cost.bytes);
    // 256 KiB against 300 MiB of weights: any reading of the data beyond some buffering would show
    // here.
    QVERIFY2(cost.bytes < (256 << 10), qPrintable(QString::number(cost.bytes)));
}

// Made-up files that break the format one way each: an error naming the
// fault, or the right facts; never a crash, a hang or a large allocation.
void TestOnnxFile::hostile_bytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");  // part of the error; empty: the file reads
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<Dims>("first_dims");
    QTest::addColumn<int>("first_type");

    const QByteArray in = simple_graph(dim(1) + dim(3) + dim(640) + dim(640));
    const QStringList one{"in"};
    const Dims dims640{1, 3, 640, 640};
    const QString cut = QStringLiteral("cut short");
    const QString past = QStringLiteral("runs past the end of the part");
    const QString bad_field = QStringLiteral("starts no valid field");
    const QString long_number = QStringLiteral("longer than 10 bytes");
    // The fact columns stay blank, since hostile_bytes returns once the error has been checked.
    const auto fails = [&](const char *name, const QByteArray &bytes, const QString &error) {
        QTest::newRow(name) << bytes << error << QStringList() << Dims() << 0;
    };
    // The default type matches the one tensor() writes.
    const auto reads = [&](const char *name, const QByteArray &bytes, const QStringList &inputs, const Dims &dims,
                           int type = 1) { QTest::newRow(name) << bytes << QString() << inputs << dims << type; };

    // The unbroken form of the graph that many rows below damage, which shows that the encoders
    // themselves are right.
    reads("well formed", model_of(in), one, dims640);
    fails("empty file", {}, QStringLiteral("the file is empty"));
    fails("text", "hello, this is no model\n", QStringLiteral("not a readable ONNX model"));
    fails("JPEG start", QByteArray::fromHex("ffd8ffe000104a46494600010100000100010000"), QStringLiteral("not a readable"));
    fails("varint of 11 bytes", QByteArray::fromHex("08ffffffffffffffffffff01") + graph_of(in), long_number);
    // Nine bytes carry 63 bits, so the tenth can add just one more. A 2 there would be bit 64,
    // which no 64-bit number has.
    fails("tenth byte above 1", QByteArray::fromHex("08ffffffffffffffffff02") + graph_of(in), long_number);
    fails("tag of 11 bytes", QByteArray::fromHex("ffffffffffffffffffff0100"), long_number);
    fails("length past the end", num(1, 7) + varint((7 << 3) | 2) + varint(1000) + in.left(20), cut);
    // As a signed 64-bit number this length is negative, and the next row's is -1. Both must count
    // as too long and not slip under a check against the end of the file.
    fails("length of 2^63", num(1, 7) + varint((7 << 3) | 2) + varint(1ull << 63) + in, cut);
    fails("length of 2^64-1", num(1, 7) + varint((7 << 3) | 2) + varint(~0ull) + in, cut);
    // The inner field claims 40 bytes where its graph has 3 left. The 100 bytes after the graph
    // mean that the file itself is long enough, so only a check against the enclosing message
    // finds this, and its error differs from that of a cut file.
    fails("length past its message", num(1, 7) + len(7, varint((11 << 3) | 2) + varint(40) + "abc") + len(99, QByteArray(100, 'x')),
          past);
    // The last byte has its top bit set and so promises another one, but the file ends.
    fails("varint cut at the end", num(1, 7) + graph_of(in) + "\x08\xff", cut);
    fails("group wire type", model_of(in) + varint((20 << 3) | 3) + varint((20 << 3) | 4), bad_field);
    fails("wire type 7", model_of(in) + varint((20 << 3) | 7), bad_field);
    // The size is given because the bytes include a zero, at which a plain literal would end.
    fails("field number 0", QByteArray("\x02\x00", 2) + model_of(in), bad_field);
    fails("field number above 2^29", varint((quint64(1) << 32) << 3) + model_of(in), bad_field);
    // A field of wire type 1 needs eight bytes, and four are left.
    fails("fixed64 cut", model_of(in) + varint((20 << 3) | 1) + "1234", cut);
    // A version that is missing, zero or negative gets the same error.
    fails("no IR version", graph_of(in), QStringLiteral("no IR version"));
    fails("IR version 0", num(1, 0) + graph_of(in), QStringLiteral("no IR version"));
    fails("negative IR version", num(1, quint64(-3)) + graph_of(in), QStringLiteral("no IR version"));
    fails("no graph", num(1, 7) + len(2, "pytorch"), QStringLiteral("no graph"));
    // A known field in another encoding is unknown to protobuf: skipped.
    fails("graph as a number", num(1, 7) + num(7, 5), QStringLiteral("no graph"));
    // The first field 1 has the wrong encoding and is skipped, so the number after it still
    // supplies the version.
    reads("IR version as bytes, then as a number", len(1, "x") + model_of(in), one, dims640);
    reads("giant dimension kept whole", model_of(simple_graph(dim(4294967936LL) + dim(9223372036854775807LL))), one,
          Dims{4294967936LL, 9223372036854775807LL});
    // Any negative size is reported as -1, so -5 does not come through as itself.
    reads("negative dimension is unknown", model_of(simple_graph(dim(-5) + dim(-1) + dim(3))), one, Dims{-1, -1, 3});
    // A dimension holds either a symbol or a number. The later number also has to clear the symbol
    // before it.
    reads("symbol then number: the last wins", model_of(simple_graph(len(1, len(2, "h") + num(1, 640)))), one, Dims{640});
    // The type message has no shape field, hence the empty dimensions.
    reads("element type as a 10-byte negative",
          model_of(len(11, len(1, "in") + len(2, len(1, num(1, quint64(-2)))))), one, Dims{}, -2);
    // Protobuf merges repeated occurrences of a single message, so the inputs of both graphs are
    // joined in file order.
    reads("two graphs merge", num(1, 7) + graph_of(len(11, tensor("a", dim(1)))) + graph_of(len(11, tensor("b", dim(2)))),
          QStringList{"a", "b"}, Dims{1});
    // The weight comes after both listings, so an input cannot be judged when it is met; the
    // reader needs the weights' names first.
    reads("weight listed after the input is no input",
          model_of(len(11, tensor("w", dim(4))) + len(11, tensor("in", dim(2))) + len(5, num(1, 4) + len(8, "w"))),
          one, Dims{2});
    // The weight is first called `b` and then `a`. Only its final name removes an input, so `a`
    // goes and `b` stays.
    reads("weight renamed: the last name wins",
          model_of(len(11, tensor("a", dim(4))) + len(11, tensor("b", dim(2))) + len(5, len(8, "b") + len(8, "a"))),
          QStringList{"b"}, Dims{2});
    // The type is one of several kinds, and the later sequence (field 4) discards the tensor type
    // before it, element type and shape included.
    reads("sequence type replaces tensor type",
          model_of(len(11, len(1, "in") + len(2, len(1, num(1, 1) + len(2, dim(3))) + len(4, len(1, QByteArray()))))),
          one, Dims{}, 0);
    // The reader walks the schema only; nesting elsewhere is passed whole.
    QByteArray deep = "x";
    // Each round wraps the previous result once more, with "x" at the centre. A reader that
    // followed the nesting would go 2000 levels down.
    for (int i = 0; i < 2000; ++i)
        deep = len(1, deep);
    reads("unknown fields nested 2000 deep", model_of(in + len(99, deep) + len(1, deep)) + len(99, deep), one, dims640);
    reads("sequence nested 2000 deep", model_of(len(11, len(1, "in") + len(2, len(4, deep)))), one, Dims{}, 0);
    // One byte over the limit for a name.
    fails("name of 4097 bytes", model_of(len(11, tensor(QByteArray(4097, 'n'), dim(1)))),
          QStringLiteral("4097 bytes long; at most 4096"));
    fails("metadata value of 5 MiB", model_of(in, len(14, len(1, "names") + len(2, QByteArray(5 << 20, 'v')))),
          QStringLiteral("at most 4194304"));
    // Exactly 4194304 bytes: the limit itself is still allowed.
    reads("metadata value of 4 MiB", model_of(in, len(14, len(1, "names") + len(2, QByteArray(4 << 20, 'v')))), one,
          dims640);
    // Six values of 3 MiB each pass the limit for one text, but make 18 MiB together. They share
    // one key, so the total has to count the texts read and not just those left in the map.
    fails("texts over 16 MB", model_of(in, repeated(len(14, len(1, "k") + len(2, QByteArray(3 << 20, 'v'))), 6)),
          QStringLiteral("more than 16 MB"));
    // All have the same name, so the limit counts entries and not distinct names.
    fails("1025 inputs", model_of(repeated(len(11, tensor("in", dim(1))), 1025)), QStringLiteral("more than 1024 inputs"));
    fails("1025 outputs", model_of(len(11, tensor("in", dim(1))) + repeated(len(12, tensor("o", dim(1))), 1025)),
          QStringLiteral("more than 1024 outputs"));
    // A separate, higher limit on what the graph lists, counted with the weights included.
    fails("65537 graph inputs", model_of(repeated(len(11, tensor("i", QByteArray())), 65537)),
          QStringLiteral("more than 65536 graph inputs"));
    // 1100 listings exceed 1024, yet the file reads: that limit applies to the inputs left after
    // the weights are removed. The single weight `w` takes out all 1099 listings of its name.
    reads("1100 inputs, all but one weights",
          model_of(repeated(len(11, tensor("w", dim(1))), 1099) + len(11, tensor("in", dim(5))) + len(5, len(8, "w"))),
          one, Dims{5});
    QByteArray many_weights;
    // Runs up to and including 65536, which makes 65537 names. The last one, w65536, is the one
    // listed as an input, so a reader that kept only the first names and stopped there would
    // report it as an input.
    for (int i = 0; i <= 65536; ++i)
        many_weights += len(5, len(8, "w" + QByteArray::number(i)));
    reads("65537 weights: too many to keep, looked for again",
          model_of(len(11, tensor("w65536", dim(1))) + len(11, tensor("in", dim(5))) + many_weights), one, Dims{5});
    // A sparse weight takes its name from its values tensor. The two values fields merge, and the
    // later name `a` replaces `b`.
    reads("sparse weight renamed in a second values field",
          model_of(len(11, tensor("a", dim(4))) + len(11, tensor("b", dim(2)))
                   + len(15, len(1, len(8, "b")) + len(3, num(1, 4)) + len(1, num(2, 1) + len(8, "a")))),
          QStringList{"b"}, Dims{2});
    fails("65 dimensions", model_of(simple_graph(repeated(dim(1), 65))), QStringLiteral("more than 64 dimensions"));
    // 40 and 25 dimensions in two shape fields merge into one shape of 65, so the count must not
    // start again at the second field.
    fails("65 dimensions over two shapes",
          model_of(len(11, len(1, "in") + len(2, len(1, len(2, repeated(dim(1), 40)) + len(2, repeated(dim(1), 25)))))),
          QStringLiteral("more than 64 dimensions"));
    // The limit itself. The parentheses matter: Dims(64, 2) is sixty-four twos, while braces would
    // make a list of two numbers.
    reads("64 dimensions", model_of(simple_graph(repeated(dim(2), 64))), one, Dims(64, 2));
    // One key throughout, so entries are counted as they are read and not by what the map holds.
    fails("4097 metadata entries", model_of(in, repeated(len(14, len(1, "k") + len(2, "v")), 4097)),
          QStringLiteral("more than 4096 metadata entries"));
    fails("17 graphs", num(1, 7) + repeated(graph_of(QByteArray()), 17), QStringLiteral("more than 16 graphs"));
    // Two bytes a field: 2^24 of them is 32 MB that must be refused, not walked for ever.
    fails("a flood of tiny fields", model_of(in, repeated(num(20, 0), (1 << 24) + 1)),
          QStringLiteral("more than 16777216 fields"));
}

void TestOnnxFile::hostile_bytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(QStringList, inputs);
    QFETCH(Dims, first_dims);
    QFETCH(int, first_type);
    QTemporaryDir dir;
    const QString path = write_temp(dir, bytes);
    OnnxFileFacts got;
    OnnxReadCost cost;
    double ms = 0;
    // Leaves its results in the variables above, so that the same call can be measured on Linux
    // and made directly elsewhere.
    const auto run = [&] { got = timed_read(path, &cost, &ms); };
#ifdef Q_OS_LINUX
    // The bytes and the file already exist at this point, so the growth belongs to the read and
    // not to the setup.
    const qint64 growth = peak_growth_kib(run);
    // The most the limits let a file keep: 16 MB of texts, twice that in UTF-16.
    if (growth >= 0)
        QVERIFY2(growth < 64 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(growth)));
#else
    run();
#endif
    // Here a slow read fails the row, where timed_read only warns.
    QVERIFY2(ms < READ_LIMIT_MS, qPrintable(QStringLiteral("%1 ms").arg(ms)));
    // Each of the reader's passes reads what it walks at most once.
    QVERIFY2(cost.bytes <= 4 * qint64(bytes.size()), qPrintable(QString::number(cost.bytes)));
    if (!error.isEmpty()) {
        QVERIFY2(got.error.contains(error), qPrintable(got.error));
        // A failed read hands back no partial lists that a caller could mistake for facts.
        QVERIFY(got.inputs.isEmpty() && got.outputs.isEmpty() && got.metadata.isEmpty());
        return;
    }
    QVERIFY2(got.ok(), qPrintable(got.error));
    QStringList names;
    for (const OnnxTensorInfo &t : got.inputs)
        names << t.name;
    // Rows that read expect at least one input, so this also guards the index below.
    QCOMPARE(names, inputs);
    QCOMPARE(dims_of(got.inputs[0]), first_dims);
    QCOMPARE(got.inputs[0].elem_type, first_type);
}

// Real model files cut at many points, and scrambled at random: a cut copy
// gives an error or facts that the whole file has; a scrambled one anything
// within the limits, quickly.
void TestOnnxFile::cut_and_scrambled_models_data()
{
    QTest::addColumn<QString>("path");
    REQUIRE_GENERATED();
    QStringList files{generated(QStringLiteral("more/v8-symbolic.onnx")), generated(QStringLiteral("reader/described.onnx")),
                      generated(QStringLiteral("reader/weights-listed.onnx"))};
    // An empty path means that no shared directory is set; the generated files are still tested
    // then.
    if (!test::shared_dir().isEmpty())
        files << QDir(test::shared_dir()).filePath(QStringLiteral("models/yolox-nano/coco-yolox-s.onnx"));
    // Files that are absent are left out one by one. The directory is part of the row's name, as
    // in "more/v8-symbolic.onnx".
    for (const QString &f : files)
        if (QFile::exists(f))
            QTest::newRow(qPrintable(QFileInfo(f).dir().dirName() + '/' + QFileInfo(f).fileName())) << f;
}

void TestOnnxFile::cut_and_scrambled_models()
{
    QFETCH(QString, path);
    // Kept in memory for the whole test: it is the source from which the copy is restored.
    const QByteArray whole_bytes = file_bytes(path);
    const OnnxFileFacts whole = read_onnx_file(path);
    QVERIFY2(whole.ok(), qPrintable(whole.error));
    const qint64 n = whole_bytes.size();
    QTemporaryDir dir;
    const QString copy = write_temp(dir, whole_bytes);
    // One handle stays open for all cuts and changes, while the reader opens the path anew each
    // time.
    QFile file(copy);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QElapsedTimer all;
    all.start();

    // Every byte of the head and the tail (the inputs, outputs and metadata
    // lie at the end), and 400 points between; the copy is cut from its end.
    QList<qint64> cuts;
    // For a file under 600 bytes this loop already covers every length, and the next one, which
    // starts at 600 or later, adds nothing.
    for (qint64 i = 0; i < std::min<qint64>(n, 600); ++i)
        cuts << i;
    for (qint64 i = std::max<qint64>(600, n - 2000); i < n; ++i)
        cuts << i;
    // Evenly spaced: a file of 40000 bytes is cut at 100, 200 and so on up to 39900. Some points
    // may repeat those above, which only reads the same copy again.
    for (int i = 1; i < 400; ++i)
        cuts << n * i / 400;
    // Longest first, since each resize can then only take bytes away. Growing the file again would
    // fill it with zeros instead of the model's bytes.
    std::sort(cuts.begin(), cuts.end(), std::greater<qint64>());
    for (const qint64 cut : cuts) {
        QVERIFY(file.resize(cut));
        const OnnxFileFacts got = timed_read(copy);
        // Losing only the last byte leaves the final field incomplete, so this cut may never pass
        // for a shorter valid file.
        if (cut == n - 1)
            QVERIFY2(got.error.contains(QStringLiteral("cut short")), qPrintable(got.error));
        check_damaged_copy(got, whole, QStringLiteral("cut at %1").arg(cut));
    }

    // A few bytes overwritten at random places, put back after each read.
    QVERIFY(file.resize(0) && file.write(whole_bytes) == n && file.flush());
    // A fixed seed, so that a failure comes back with the same changes on the next run.
    QRandomGenerator random(20240611);
    for (int i = 0; i < 400; ++i) {
        QList<qint64> changed;
        // One to eight changes a round.
        for (int c = 1 + int(random.bounded(8)); c > 0; --c) {
            // Positions run from 0 to n - 1 and may repeat within a round. That does no harm, as
            // the restoring below takes each byte from the untouched original.
            const qint64 at = qint64(random.bounded(quint32(n)));
            changed << at;
            QVERIFY(file.seek(at) && file.putChar(char(random.bounded(256))));
        }
        // The reader has its own handle and sees only what has left this one's buffer. The flush
        // also carries out the bytes put back in the round before.
        QVERIFY(file.flush());
        const OnnxFileFacts got = timed_read(copy);
        // A changed byte can leave a valid model with other facts, so only the limits can be
        // checked here, not the content.
        QVERIFY(got.inputs.size() <= onnx_limits::TENSORS && got.outputs.size() <= onnx_limits::TENSORS);
        for (const qint64 at : changed)
            QVERIFY(file.seek(at) && file.putChar(whole_bytes[int(at)]));
    }
    file.close();

    // Noise of random length.
    for (int i = 0; i < 400; ++i) {
        // One to 4096 bytes, left unset at first because the loop below fills each of them.
        QByteArray noise(int(1 + random.bounded(4096)), Qt::Uninitialized);
        for (char &c : noise)
            c = char(random.bounded(256));
        const OnnxFileFacts got = timed_read(write_temp(dir, noise, QStringLiteral("noise.onnx")));
        QVERIFY(got.inputs.size() <= onnx_limits::TENSORS);
    }
    qInfo("%lld cuts, 400 scrambled copies and 400 noise files in %lld ms", qint64(cuts.size()), all.elapsed());
    // Covers the cuts, the scrambled copies and the noise together, so reads that are each just
    // within their limit cannot add up unnoticed.
    QVERIFY2(all.elapsed() < 60000, "the damaged copies took too long");
}

// A model under a name with any characters: on Linux bytes that are no UTF-8.
void TestOnnxFile::paths_with_any_characters()
{
    QTemporaryDir dir;
    // Declared after `dir` and therefore destroyed before it.
    const test::TreeRemover remover(dir.path());
    const QByteArray bytes = model_of(simple_graph(dim(1) + dim(3) + dim(320) + dim(320)));
    // Besides other scripts, these hold characters that would be altered if a path were treated as
    // a URL or a shell word, such as #, %20, & and the quote.
    QStringList names{QString::fromUtf8(u8"鹿 相机 (2) #1 ü.onnx"), QStringLiteral("a;b&c'd%20.onnx")};
#ifdef Q_OS_LINUX
    // 0xe9 and 0xe8 stand here as single bytes, which is not valid UTF-8. The name has to survive
    // as a QString and turn back into the same bytes both when the file is created and when it is
    // read.
    names << platform::from_native("caf\xe9 mod\xe8le.onnx");
#endif
    for (const QString &name : names) {
        const QString path = QDir(dir.path()).filePath(name);
        QFile f;
        QString why;
        // NewOnly refuses an existing file, so two names that ended up as the same path would fail
        // here.
        QVERIFY2(platform::open_file(f, path, QIODevice::WriteOnly | QIODevice::NewOnly, &why), qPrintable(why));
        QCOMPARE(f.write(bytes), bytes.size());
        // Closed before the read, so that all bytes are in the file.
        f.close();
        const OnnxFileFacts got = read_onnx_file(path);
        QVERIFY2(got.ok(), qPrintable(name + ": " + got.error));
        QCOMPARE(dims_of(got.inputs[0]), (Dims{1, 3, 320, 320}));
    }
}

void TestOnnxFile::files_that_cannot_be_opened()
{
    QTemporaryDir dir;
    // A path that does not exist and one that is a directory: both must give the error for a file
    // that cannot be opened, and not one about the content.
    for (const QString &path : {dir.filePath(QStringLiteral("missing.onnx")), dir.path()}) {
        const OnnxFileFacts got = read_onnx_file(path);
        QVERIFY(!got.ok());
        QVERIFY2(got.error.startsWith(QStringLiteral("the model file cannot be opened: ")), qPrintable(got.error));
    }
}

// Runs the tests with a core application, so no display is needed. The class is declared in a
// source file, which is why its generated moc code is included at the end.
QTEST_GUILESS_MAIN(TestOnnxFile)
#include "test_onnx_file.moc"
