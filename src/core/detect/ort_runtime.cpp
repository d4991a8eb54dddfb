/*
 * Opens one ONNX Runtime library for the whole process and connects the C++ wrapper to it.
 * Candidate paths go through try_load() in turn until one opens and yields an API table. The
 * handle and path it then stores are shared state behind one mutex, and symbol() and
 * library_path() answer from them. Ort:: calls need a successful ensure_loaded() first.
 */
#include "core/detect/ort_runtime.h"

#include "core/base/constants.h"
#include "core/base/errors.h"

#include <onnxruntime_cxx_api.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace bw::ort_runtime {

namespace {

QMutex g_mutex;
void *g_handle = nullptr;  // never unloaded: sessions may outlive any one user
QString g_path;

#ifdef _WIN32
const QString LIB_NAME = QStringLiteral("onnxruntime.dll");

void *open_library(const QString &path)
{
    // Altered search path so that DirectML.dll beside onnxruntime.dll is found.
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    return reinterpret_cast<void *>(LoadLibraryExW(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void *find_symbol(void *handle, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void close_library(void *handle)
{
    FreeLibrary(static_cast<HMODULE>(handle));
}
#else
const QString LIB_NAME = QStringLiteral("libonnxruntime.so.1");

void *open_library(const QString &path)
{
    // RTLD_NOW makes unresolved symbols fail here, where the next candidate can still be tried,
    // instead of at a later call.
    return dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
}

void *find_symbol(void *handle, const char *name)
{
    return dlsym(handle, name);
}

void close_library(void *handle)
{
    dlclose(handle);
}
#endif

QStringList default_candidates()
{
    QStringList paths{join_path(resource_dir(), LIB_NAME)};
#ifdef BRUSHWICK_ORT_BUILD_LIB
    paths << QString::fromUtf8(BRUSHWICK_ORT_BUILD_LIB);
#endif
    return paths;
}

// Opens the library at `path` and hands its API table to the C++ wrapper.
// A library older than our headers has no table for ORT_API_VERSION.
bool try_load(const QString &path)
{
    if (!QFile::exists(path))
        return false;
    void *handle = open_library(path);
    if (!handle)
        return false;
    using GetApiBase = const OrtApiBase *(ORT_API_CALL *)();
    auto get_base = reinterpret_cast<GetApiBase>(find_symbol(handle, "OrtGetApiBase"));
    const OrtApiBase *base = get_base ? get_base() : nullptr;
    const OrtApi *api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    // One test covers a missing export, a null base and a null table; the handle is closed because
    // this candidate will not be used.
    if (!api) {
        close_library(handle);
        return false;
    }
    Ort::InitApi(api);
    // Set only after InitApi(), so a non-null handle means that the API is ready.
    g_handle = handle;
    g_path = path;
    return true;
}

}  // namespace

void ensure_loaded()
{
    ensure_loaded(default_candidates());
}

void ensure_loaded(const QStringList &candidates)
{
    // Held during the whole search, so threads that arrive together wait and then find the handle
    // set.
    QMutexLocker lock(&g_mutex);
    // Once a library is loaded the candidates are ignored, even if the list differs. A failed
    // search stores nothing, so a later call searches again.
    if (g_handle)
        return;
    for (const QString &path : candidates) {
        if (try_load(path))
            return;
    }
    throw DetectorError(QStringLiteral("onnxruntime-directml not installed"), ErrorKind::MissingRuntime);
}

void *symbol(const char *name)
{
    QMutexLocker lock(&g_mutex);
    return g_handle ? find_symbol(g_handle, name) : nullptr;
}

QString library_path()
{
    QMutexLocker lock(&g_mutex);
    return g_path;
}

}  // namespace bw::ort_runtime
