#pragma once

// A model's declared facts read from the ONNX file itself, without the
// runtime: a model can be listed, and one that declares absurd sizes refused,
// before anything of the model's size is loaded or allocated.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace bw {

struct OnnxTensorInfo {
    QString name;
    int elem_type = 0;                 // ONNX TensorProto.DataType (1 float, 10 float16, 11 double, ...); 0 when not a tensor
    std::vector<int64_t> dims;         // -1 for a symbolic or unknown dimension
    QStringList dim_params;            // the symbolic names, "" where a dimension is a number
    bool has_shape = false;
};

struct OnnxFileFacts {
    QString error;                     // why the file is no readable ONNX model; empty when it is
    qint64 ir_version = 0;
    QString producer;
    QList<OnnxTensorInfo> inputs;      // graph inputs that are not initializers (older IRs list weights as inputs)
    QList<OnnxTensorInfo> outputs;
    QHash<QString, QString> metadata;  // metadata_props (e.g. "names", "imgsz", "stride")
    bool ok() const { return error.isEmpty(); }
};

// Limits of what a model may declare; a file beyond one is refused with the
// limit named. Real detectors and classifiers stay far below each.
namespace onnx_limits {
inline constexpr int TENSORS = 1024;             // inputs, and outputs, of one model
inline constexpr int DECLARED_INPUTS = 65536;    // graph inputs before weights are taken out
inline constexpr int DIMS = 64;                  // dimensions of one shape
inline constexpr int METADATA = 4096;            // metadata entries
inline constexpr int GRAPHS = 16;                // graph fields of one file (protobuf merges them)
inline constexpr qint64 NAME_BYTES = 4096;       // a name, a dimension's symbol, a metadata key, the producer
inline constexpr qint64 VALUE_BYTES = 4 << 20;   // a metadata value (class names of a large classifier)
inline constexpr qint64 TEXT_BYTES = 16 << 20;   // all texts kept from one file
inline constexpr qint64 FIELDS = 1 << 24;        // fields visited, so that a file of tiny fields ends soon
}  // namespace onnx_limits

// What a read cost: calls to the system and bytes read.
struct OnnxReadCost {
    int reads = 0;
    qint64 bytes = 0;
};

// Reads the model's declared inputs, outputs and metadata straight from the
// file's protobuf encoding, skipping the weights: cost is a few reads whatever
// the file's size. Fields are read as protobuf does (the last of a single
// field wins, repeated fields and repeated messages add up, a known field in
// an unexpected encoding is ignored). A negative dim_value, which some
// converters write for "unknown", counts as unknown. Nodes and weights are
// skipped unread, so a file whose facts read well may still fail to load.
// Never throws; a damaged or hostile file gives `error`. Any thread.
OnnxFileFacts read_onnx_file(const QString &path, OnnxReadCost *cost = nullptr);

}  // namespace bw
