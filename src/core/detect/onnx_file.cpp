#include "core/detect/onnx_file.h"

#include "core/base/i18n.h"
#include "platform/platform.h"

#include <QByteArray>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <optional>

namespace bw {

using namespace onnx_limits;

namespace {

// Field numbers of onnx.proto.
enum : quint32 {
    MODEL_IR_VERSION = 1,
    MODEL_PRODUCER = 2,
    MODEL_GRAPH = 7,
    MODEL_METADATA = 14,
    ENTRY_KEY = 1,
    ENTRY_VALUE = 2,
    GRAPH_INITIALIZER = 5,
    GRAPH_INPUT = 11,
    GRAPH_OUTPUT = 12,
    GRAPH_SPARSE_INITIALIZER = 15,
    TENSOR_NAME = 8,
    SPARSE_VALUES = 1,
    VALUE_INFO_NAME = 1,
    VALUE_INFO_TYPE = 2,
    TYPE_TENSOR = 1,
    TENSOR_TYPE_ELEM = 1,
    TENSOR_TYPE_SHAPE = 2,
    SHAPE_DIM = 1,
    DIM_VALUE = 1,
    DIM_PARAM = 2,
};

// The other members of TypeProto's oneof: one of them after tensor_type
// replaces it, as protobuf's oneof does.
bool other_type_kind(quint32 number)
{
    return number == 4 || number == 5 || number == 7 || number == 8 || number == 9;
}

enum Wire { VARINT = 0, FIXED64 = 1, LEN = 2, FIXED32 = 5 };

constexpr quint32 MAX_FIELD_NUMBER = (1u << 29) - 1;
// Reading on from the window's end takes a large read: nodes and small
// tensors lie close together. A jump (past a weight's data) takes a page:
// most often only the next weight's head is wanted there.
constexpr qint64 CHUNK = 16 * 1024;
constexpr qint64 JUMP_CHUNK = 4 * 1024;

// Weights' names kept from the first walk over the graph; a model with more
// weights than this (or longer names) has them looked for in a second walk.
constexpr int KEPT_WEIGHT_NAMES = 1 << 16;
constexpr qint64 KEPT_WEIGHT_BYTES = 4 << 20;

// Why reading stopped; never leaves this file.
struct Refusal {
    QString why;
};

[[noreturn]] void refuse(const QString &why)
{
    throw Refusal{why};
}

[[noreturn]] void refuse_format(const QString &why)
{
    throw Refusal{tr(QStringLiteral("onnx_unreadable"), why)};
}

[[noreturn]] void too_many(int limit, const char *what_key)
{
    refuse_format(tr(QStringLiteral("onnx_too_many"), limit, tr(QString::fromLatin1(what_key))));
}

struct Field {
    quint32 number = 0;
    int wire = VARINT;
    quint64 value = 0;  // VARINT
    qint64 begin = 0;   // LEN: the content is [begin, end)
    qint64 end = 0;
    qint64 at = 0;      // where the tag starts
};

// Protobuf's wire format over a file, through a window of one read; what lies
// outside the fields asked for is passed by moving the position, never read.
// A message is walked with next() from its begin until it answers false, which
// leaves the position at the message's end, so the enclosing walk goes on.
class WireReader {
public:
    WireReader(QFile &file, qint64 size, OnnxReadCost &cost) : file_(file), size_(size), cost_(cost) {}

    qint64 size() const { return size_; }
    void seek(qint64 pos) { pos_ = pos; }

    // The next field of the message that ends at `end`; false at its end. A
    // LEN field's content is passed; parse it from `begin` to `end`.
    bool next(qint64 end, Field &f)
    {
        if (pos_ >= end)
            return false;
        if (++fields_ > FIELDS)
            refuse_format(tr(QStringLiteral("onnx_too_many_fields"), FIELDS));
        f.at = pos_;
        const quint64 tag = varint(end, f.at);
        f.number = quint32(std::min<quint64>(tag >> 3, quint64(MAX_FIELD_NUMBER) + 1));
        f.wire = int(tag & 7);
        if (f.number == 0 || f.number > MAX_FIELD_NUMBER)
            refuse_format(tr(QStringLiteral("onnx_bad_field"), f.at));
        switch (f.wire) {
        case VARINT:
            f.value = varint(end, f.at);
            break;
        case FIXED64:
            pass(8, end, f.at);
            break;
        case FIXED32:
            pass(4, end, f.at);
            break;
        case LEN: {
            const quint64 len = varint(end, f.at);
            pass(len, end, f.at);
            f.begin = pos_ - qint64(len);
            f.end = pos_;
            break;
        }
        default:
            // Groups (3, 4) are not used by onnx.proto; 6 and 7 do not exist.
            refuse_format(tr(QStringLiteral("onnx_bad_field"), f.at));
        }
        return true;
    }

    // The content of a LEN field, at most `limit` bytes, charged to `budget`.
    QByteArray text(const Field &f, qint64 limit, qint64 &budget)
    {
        const qint64 n = f.end - f.begin;
        if (n > limit)
            refuse_format(tr(QStringLiteral("onnx_text_too_long"), n, f.at, limit));
        if (n > budget)
            refuse_format(tr(QStringLiteral("onnx_texts_too_large"), TEXT_BYTES >> 20));
        budget -= n;
        return bytes_at(f.begin, n);
    }

    QByteArray bytes_at(qint64 at, qint64 n)
    {
        if (n <= 0)
            return {};
        if (!in_window(at, n)) {
            if (n > CHUNK) {
                QByteArray out(int(n), Qt::Uninitialized);
                read_exactly(at, out.data(), n);
                return out;
            }
            fill(at, n);
        }
        return buf_.mid(int(at - buf_at_), int(n));
    }

private:
    bool in_window(qint64 at, qint64 n) const { return at >= buf_at_ && at + n <= buf_at_ + buf_.size(); }

    // A window from `at` of at least `least` bytes (at most CHUNK), within the file.
    void fill(qint64 at, qint64 least = 1)
    {
        const qint64 want = std::max(least, at == buf_at_ + buf_.size() ? CHUNK : JUMP_CHUNK);
        const qint64 n = std::min(want, size_ - at);
        buf_.resize(int(n));
        buf_at_ = at;
        read_exactly(at, buf_.data(), n);
    }

    void read_exactly(qint64 at, char *to, qint64 n)
    {
        if (!file_.seek(at))
            refuse(tr(QStringLiteral("onnx_read_failed"), at, file_.errorString()));
        qint64 done = 0;
        while (done < n) {
            const qint64 got = file_.read(to + done, n - done);
            ++cost_.reads;
            if (got <= 0) {
                buf_.clear();
                // Shorter than when it was opened: changed while being read.
                refuse(tr(QStringLiteral("onnx_read_failed"), at + done,
                          got < 0 ? file_.errorString() : tr(QStringLiteral("onnx_file_shrank"))));
            }
            done += got;
            cost_.bytes += got;
        }
    }

    uchar byte(qint64 end, qint64 started)
    {
        if (pos_ >= end)
            overrun(end, started);
        if (!in_window(pos_, 1))
            fill(pos_);
        return uchar(buf_.at(int(pos_++ - buf_at_)));
    }

    quint64 varint(qint64 end, qint64 started)
    {
        quint64 v = 0;
        for (int i = 0; i < 10; ++i) {
            const uchar b = byte(end, started);
            // The tenth byte holds the 64th bit only.
            if (i == 9 && b > 1)
                break;
            v |= quint64(b & 0x7f) << (7 * i);
            if (!(b & 0x80))
                return v;
        }
        refuse_format(tr(QStringLiteral("onnx_bad_number"), started));
    }

    void pass(quint64 n, qint64 end, qint64 started)
    {
        if (n > quint64(end - pos_))
            overrun(n > quint64(size_ - pos_) ? size_ : end, started);
        pos_ += qint64(n);
    }

    // Data that would run past `end`: past the file's end when that is the
    // limit, else past the message that holds the field.
    [[noreturn]] void overrun(qint64 end, qint64 started)
    {
        if (end >= size_)
            refuse_format(tr(QStringLiteral("onnx_cut_short"), started));
        refuse_format(tr(QStringLiteral("onnx_past_message"), started));
    }

    QFile &file_;
    const qint64 size_;
    OnnxReadCost &cost_;
    QByteArray buf_;
    qint64 buf_at_ = 0;
    qint64 pos_ = 0;
    qint64 fields_ = 0;
};

struct Span {
    qint64 begin = 0;
    qint64 end = 0;
};

// A graph input as first seen: its name, and where its ValueInfoProto lies
// for when it proves not to be a weight.
struct DeclaredInput {
    QByteArray name;
    Span at;
};

class ModelReader {
public:
    explicit ModelReader(WireReader &wire) : w_(wire) {}

    void read(OnnxFileFacts &facts)
    {
        QList<Span> graphs;
        bool has_version = false;
        int entries = 0;
        Field f;
        w_.seek(0);
        while (w_.next(w_.size(), f)) {
            if (f.number == MODEL_IR_VERSION && f.wire == VARINT) {
                facts.ir_version = qint64(f.value);
                has_version = true;
            } else if (f.number == MODEL_PRODUCER && f.wire == LEN) {
                facts.producer = QString::fromUtf8(w_.text(f, NAME_BYTES, text_left_));
            } else if (f.number == MODEL_GRAPH && f.wire == LEN) {
                if (graphs.size() == GRAPHS)
                    too_many(GRAPHS, "onnx_what_graphs");
                graphs << Span{f.begin, f.end};
            } else if (f.number == MODEL_METADATA && f.wire == LEN) {
                if (++entries > METADATA)
                    too_many(METADATA, "onnx_what_metadata");
                metadata_entry(f, facts.metadata);
            }
        }
        if (!has_version || facts.ir_version <= 0)
            refuse_format(tr(QStringLiteral("onnx_no_version")));
        if (graphs.isEmpty())
            refuse_format(tr(QStringLiteral("onnx_no_graph")));

        // Protobuf merges repeated graph fields into one graph: each is walked
        // in turn. Weights may come before or after the inputs that name
        // them: their names are kept as they come while they are few enough,
        // else looked for again once the inputs are known.
        QList<DeclaredInput> declared;
        WeightNames met;
        for (const Span &g : graphs)
            graph_pass(g, declared, facts.outputs, met);
        const QSet<QByteArray> weights = met.overflow ? weights_among(graphs, declared) : met.names;
        for (const DeclaredInput &d : declared) {
            if (weights.contains(d.name))
                continue;
            if (facts.inputs.size() == TENSORS)
                too_many(TENSORS, "onnx_what_inputs");
            facts.inputs << value_info(d.at);
        }
    }

private:
    void metadata_entry(const Field &entry, QHash<QString, QString> &metadata)
    {
        QString key;
        QString value;
        Field f;
        w_.seek(entry.begin);
        while (w_.next(entry.end, f)) {
            if (f.number == ENTRY_KEY && f.wire == LEN)
                key = QString::fromUtf8(w_.text(f, NAME_BYTES, text_left_));
            else if (f.number == ENTRY_VALUE && f.wire == LEN)
                value = QString::fromUtf8(w_.text(f, VALUE_BYTES, text_left_));
        }
        metadata.insert(key, value);
    }

    struct WeightNames {
        QSet<QByteArray> names;
        qint64 bytes = 0;
        bool overflow = false;  // too many to keep: none is kept
    };

    void graph_pass(const Span &graph, QList<DeclaredInput> &declared, QList<OnnxTensorInfo> &outputs,
                    WeightNames &weights)
    {
        Field f;
        w_.seek(graph.begin);
        while (w_.next(graph.end, f)) {
            if (f.wire != LEN)
                continue;
            if (f.number == GRAPH_INPUT) {
                if (declared.size() == DECLARED_INPUTS)
                    too_many(DECLARED_INPUTS, "onnx_what_declared_inputs");
                declared << DeclaredInput{value_info_name(f), Span{f.begin, f.end}};
            } else if (f.number == GRAPH_OUTPUT) {
                if (outputs.size() == TENSORS)
                    too_many(TENSORS, "onnx_what_outputs");
                outputs << value_info(Span{f.begin, f.end});
            } else if ((f.number == GRAPH_INITIALIZER || f.number == GRAPH_SPARSE_INITIALIZER) && !weights.overflow) {
                const std::optional<QByteArray> name = weight_name(f);
                if (!name)
                    continue;
                if (weights.names.size() == KEPT_WEIGHT_NAMES || weights.bytes + name->size() > KEPT_WEIGHT_BYTES) {
                    weights.overflow = true;
                    weights.names = {};
                    continue;
                }
                weights.names.insert(*name);
                weights.bytes += name->size();
            }
        }
    }

    QByteArray value_info_name(const Field &info)
    {
        QByteArray name;
        Field f;
        w_.seek(info.begin);
        while (w_.next(info.end, f)) {
            if (f.number == VALUE_INFO_NAME && f.wire == LEN)
                name = w_.text(f, NAME_BYTES, text_left_);
        }
        return name;
    }

    // The name of an initializer or sparse initializer; none when it has
    // none or one longer than any input's can be. A sparse one carries it in
    // its values tensor, and repeated values fields merge.
    std::optional<QByteArray> weight_name(const Field &weight)
    {
        std::optional<QByteArray> name;
        if (weight.number == GRAPH_INITIALIZER) {
            tensor_name(Span{weight.begin, weight.end}, name);
            return name;
        }
        Field f;
        w_.seek(weight.begin);
        while (w_.next(weight.end, f)) {
            if (f.number == SPARSE_VALUES && f.wire == LEN)
                tensor_name(Span{f.begin, f.end}, name);
        }
        return name;
    }

    // The names of weights that are also declared as inputs, when there were
    // too many weights to keep their names on the first pass.
    QSet<QByteArray> weights_among(const QList<Span> &graphs, const QList<DeclaredInput> &declared)
    {
        QSet<QByteArray> names;
        for (const DeclaredInput &d : declared)
            names.insert(d.name);
        QSet<QByteArray> weights;
        if (names.isEmpty())
            return weights;
        Field f;
        for (const Span &g : graphs) {
            w_.seek(g.begin);
            while (w_.next(g.end, f)) {
                if (f.wire != LEN || (f.number != GRAPH_INITIALIZER && f.number != GRAPH_SPARSE_INITIALIZER))
                    continue;
                const std::optional<QByteArray> name = weight_name(f);
                if (name && names.contains(*name))
                    weights.insert(*name);
            }
        }
        return weights;
    }

    // Sets `name` from each name field of the tensor, so that the last one
    // wins; none for a name longer than any input's can be.
    void tensor_name(const Span &tensor, std::optional<QByteArray> &name)
    {
        Field f;
        w_.seek(tensor.begin);
        while (w_.next(tensor.end, f)) {
            if (f.number == TENSOR_NAME && f.wire == LEN)
                name = f.end - f.begin <= NAME_BYTES ? std::optional(w_.bytes_at(f.begin, f.end - f.begin))
                                                     : std::nullopt;
        }
    }

    OnnxTensorInfo value_info(const Span &info)
    {
        OnnxTensorInfo t;
        Field f;
        w_.seek(info.begin);
        while (w_.next(info.end, f)) {
            if (f.number == VALUE_INFO_NAME && f.wire == LEN) {
                t.name = QString::fromUtf8(w_.text(f, NAME_BYTES, text_left_));
            } else if (f.number == VALUE_INFO_TYPE && f.wire == LEN) {
                type(f, t);
            }
        }
        return t;
    }

    void type(const Field &type_field, OnnxTensorInfo &t)
    {
        Field f;
        w_.seek(type_field.begin);
        while (w_.next(type_field.end, f)) {
            if (f.wire != LEN)
                continue;
            if (f.number == TYPE_TENSOR) {
                tensor_type(f, t);
            } else if (other_type_kind(f.number)) {
                t.elem_type = 0;
                t.dims.clear();
                t.dim_params.clear();
                t.has_shape = false;
            }
        }
    }

    void tensor_type(const Field &tensor, OnnxTensorInfo &t)
    {
        Field f;
        w_.seek(tensor.begin);
        while (w_.next(tensor.end, f)) {
            if (f.number == TENSOR_TYPE_ELEM && f.wire == VARINT) {
                // int32 in protobuf: the low 32 bits of the number.
                t.elem_type = int(qint32(quint32(f.value)));
            } else if (f.number == TENSOR_TYPE_SHAPE && f.wire == LEN) {
                t.has_shape = true;
                shape(f, t);
            }
        }
    }

    void shape(const Field &shape_field, OnnxTensorInfo &t)
    {
        Field f;
        w_.seek(shape_field.begin);
        while (w_.next(shape_field.end, f)) {
            if (f.number != SHAPE_DIM || f.wire != LEN)
                continue;
            if (int(t.dims.size()) == DIMS)
                too_many(DIMS, "onnx_what_dims");
            dimension(f, t);
        }
    }

    void dimension(const Field &dim, OnnxTensorInfo &t)
    {
        int64_t value = -1;
        QString param;
        Field f;
        w_.seek(dim.begin);
        while (w_.next(dim.end, f)) {
            if (f.number == DIM_VALUE && f.wire == VARINT) {
                value = std::max<int64_t>(int64_t(f.value), -1);
                param.clear();
            } else if (f.number == DIM_PARAM && f.wire == LEN) {
                value = -1;
                param = QString::fromUtf8(w_.text(f, NAME_BYTES, text_left_));
            }
        }
        t.dims.push_back(value);
        t.dim_params << param;
    }

    WireReader &w_;
    qint64 text_left_ = TEXT_BYTES;
};

}  // namespace

OnnxFileFacts read_onnx_file(const QString &path, OnnxReadCost *cost)
{
    OnnxFileFacts facts;
    OnnxReadCost spent;
    try {
        QFile file;
        QString why;
        if (!platform::open_file(file, path, QIODevice::ReadOnly | QIODevice::Unbuffered, &why))
            refuse(tr(QStringLiteral("onnx_cannot_open"), why));
        const qint64 size = file.size();
        if (size <= 0)
            refuse_format(tr(QStringLiteral("onnx_empty")));
        WireReader wire(file, size, spent);
        ModelReader(wire).read(facts);
    } catch (const Refusal &r) {
        facts = OnnxFileFacts();
        facts.error = r.why;
    } catch (const std::exception &e) {
        // Memory for the few texts kept; the limits make this all but impossible.
        facts = OnnxFileFacts();
        facts.error = tr(QStringLiteral("onnx_unreadable"), QString::fromLocal8Bit(e.what()));
    }
    if (cost)
        *cost = spent;
    return facts;
}

}  // namespace bw
