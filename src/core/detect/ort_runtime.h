#pragma once

#include <QString>
#include <QStringList>

namespace bw::ort_runtime {

// Loads the ONNX Runtime library on first call (beside the program first, then
// the build's copy) and initialises the C++ API. Safe to call from any thread;
// after a success later calls return at once. Throws DetectorError (kind MissingRuntime)
// "onnxruntime-directml not installed" when no usable library is found.
void ensure_loaded();
// The same with an explicit list of library paths, tried in order.
void ensure_loaded(const QStringList &candidates);

// Address of an exported symbol of the loaded library, or nullptr.
void *symbol(const char *name);

// Path of the loaded library (empty before a successful ensure_loaded()).
QString library_path();

}  // namespace bw::ort_runtime
