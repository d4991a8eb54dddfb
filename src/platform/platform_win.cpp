#ifdef _WIN32

#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <algorithm>
#include <iterator>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace {

// Qt gives each thread that uses a regular expression its own PCRE2 JIT stack
// and frees it when the thread ends; in this MinGW build that free crashes for
// threads Qt did not start (a sort's decode and detector threads reach Qt's
// text and image code), seen under Wine in pcre2_jit_stack_free. Without the
// JIT there is no such stack. Set before main, before any expression is made.
[[maybe_unused]] const bool g_regexp_jit_off = qputenv("QT_ENABLE_REGEXP_JIT", "0");

}  // namespace

namespace bw::platform {

namespace {

std::wstring wide(const QString &s)
{
    return s.toStdWString();
}

// The path for the W functions we call ourselves (Qt's file classes do the
// same): from 248 characters on, where the plain form stops working, an
// absolute path goes with the \\?\ prefix, which lifts the limit.
std::wstring win_path(const QString &path)
{
    QString p = QDir::toNativeSeparators(QDir::cleanPath(path));
    if (p.size() >= 248 && !p.startsWith(QLatin1String("\\\\?\\"))) {
        if (p.startsWith(QLatin1String("\\\\")))
            p = QLatin1String("\\\\?\\UNC\\") + p.mid(2);
        else if (p.size() > 2 && p[1] == QLatin1Char(':') && p[2] == QLatin1Char('\\'))
            p = QLatin1String("\\\\?\\") + p;
    }
    return p.toStdWString();
}

struct LogicalDrive {
    QChar letter;
    QString root;  // "E:\\"
    std::wstring wroot;
};

// Drive letters that the system reports as present, A to Z.
QList<LogicalDrive> logical_drives()
{
    QList<LogicalDrive> out;
    const DWORD mask = GetLogicalDrives();
    for (int bit = 0; bit < 26; ++bit) {
        if (!(mask & (DWORD(1) << bit)))
            continue;
        const QChar letter(u'A' + bit);
        const QString root = QString(letter) + QStringLiteral(":\\");
        out.append({letter, root, root.toStdWString()});
    }
    return out;
}

// Keeps Windows from asking the user to insert a disk while we probe an empty
// card reader or floppy drive.
class QuietErrors {
public:
    QuietErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &m_old); }
    ~QuietErrors() { SetThreadErrorMode(m_old, nullptr); }
    QuietErrors(const QuietErrors &) = delete;
    QuietErrors &operator=(const QuietErrors &) = delete;

private:
    DWORD m_old = 0;
};

bool shell_open(const QString &target)
{
    const std::wstring w = wide(target);
    const auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return rc > 32;
}

// FILETIME counts 100 ns steps from 1601-01-01; whole seconds and the
// remainder in nanoseconds are combined the same way as on other systems.
double filetime_to_unix(const FILETIME &ft)
{
    const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const long long secs_1601_to_1970 = 11644473600LL;
    const long long sec = static_cast<long long>(ticks / 10000000ULL) - secs_1601_to_1970;
    const long long nsec = static_cast<long long>(ticks % 10000000ULL) * 100;
    return double(sec) + double(nsec) * 1e-9;
}

}  // namespace

QList<RemovableDrive> removable_drives()
{
    QList<RemovableDrive> out;
    QuietErrors quiet;
    for (const LogicalDrive &d : logical_drives()) {
        if (GetDriveTypeW(d.wroot.c_str()) != DRIVE_REMOVABLE)
            continue;
        wchar_t label[261] = {0};
        QString name;
        if (GetVolumeInformationW(d.wroot.c_str(), label, 261, nullptr, nullptr, nullptr, nullptr, 0))
            name = QString::fromWCharArray(label);
        if (name.isEmpty())
            name = QStringLiteral("Removable");
        out.append({QStringLiteral("%1 (%2:)").arg(name, QString(d.letter)), d.root});
    }
    return out;
}

void set_process_identity(const QString &app_id)
{
    const std::wstring w = wide(app_id);
    SetCurrentProcessExplicitAppUserModelID(w.c_str());
}

bool open_folder(const QString &path)
{
    // Only folders: "open" on a file path would run a program.
    const QFileInfo info(path);
    if (!info.isDir())
        return false;
    return shell_open(QDir::toNativeSeparators(info.absoluteFilePath()));
}

bool open_with_default_app(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    // "open" on these runs them: a photo sorter opens pictures and clips only.
    static const QStringList RUN = {QStringLiteral("exe"), QStringLiteral("com"), QStringLiteral("bat"),
                                    QStringLiteral("cmd"), QStringLiteral("scr"), QStringLiteral("pif"),
                                    QStringLiteral("lnk"), QStringLiteral("url"), QStringLiteral("msi"),
                                    QStringLiteral("cpl"), QStringLiteral("hta"), QStringLiteral("js"),
                                    QStringLiteral("jse"), QStringLiteral("vbs"), QStringLiteral("vbe"),
                                    QStringLiteral("wsf"), QStringLiteral("wsh"), QStringLiteral("ps1")};
    if (info.suffix().isEmpty() || RUN.contains(info.suffix().toLower()))
        return false;
    return shell_open(QDir::toNativeSeparators(info.absoluteFilePath()));
}

bool show_in_folder(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    const std::wstring native = wide(QDir::toNativeSeparators(info.absoluteFilePath()));
    // The shell's call wants COM on this thread; Qt's window thread has it.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    bool shown = false;
    if (PIDLIST_ABSOLUTE item = ILCreateFromPathW(native.c_str())) {
        shown = SUCCEEDED(SHOpenFolderAndSelectItems(item, 0, nullptr, 0));
        ILFree(item);
    }
    if (SUCCEEDED(com))
        CoUninitialize();
    if (shown)
        return true;
    // Explorer's own switch does the same where the call is refused.
    const std::wstring args = L"/select,\"" + native + L"\"";
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", L"explorer.exe", args.c_str(), nullptr, SW_SHOWNORMAL));
    return rc > 32;
}

bool open_url(const QString &url)
{
    const QUrl u(url, QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    return shell_open(u.toString(QUrl::FullyEncoded));
}

bool start_detached_self()
{
    QString exe;
    if (QCoreApplication::instance()) {
        exe = QCoreApplication::applicationFilePath();
    } else {
        wchar_t buf[32768];
        const DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(sizeof buf / sizeof buf[0]));
        exe = QString::fromWCharArray(buf, int(n));
    }
    if (exe.isEmpty())
        return false;
    return QProcess::startDetached(exe, {});
}

QStringList drive_roots()
{
    QStringList out;
    QuietErrors quiet;
    for (const LogicalDrive &d : logical_drives())
        if (GetFileAttributesW(d.wroot.c_str()) != INVALID_FILE_ATTRIBUTES)
            out.append(d.root);
    return out;
}

QString normalize_path(const QString &path)
{
    if (path.isEmpty())
        return QString();
    QString p = QDir::fromNativeSeparators(path);
    // "E:" alone means the drive's root here, not its current directory.
    if (p.size() == 2 && p[1] == QLatin1Char(':') && p[0].isLetter())
        p += QLatin1Char('/');
    return QDir::toNativeSeparators(QDir::cleanPath(QDir::current().absoluteFilePath(p)));
}

QString path_key(const QString &path)
{
    return QDir::toNativeSeparators(path).toLower();
}

// Plain checks: it runs for every file placed, on worker threads.
bool name_usable(const QString &name)
{
    if (name.isEmpty() || name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || forbidden.contains(c))
            return false;
    }
    // A device name, alone or before an extension: "CON", "nul.jpg", "COM1.txt".
    const int dot = name.indexOf(QLatin1Char('.'));
    const QString stem = (dot < 0 ? name : name.left(dot)).toUpper();
    if (stem == QLatin1String("CON") || stem == QLatin1String("PRN") || stem == QLatin1String("AUX")
        || stem == QLatin1String("NUL"))
        return false;
    const bool numbered_port = stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")));
    return !(numbered_port && stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9'));
}

QString ui_language()
{
    const LANGID id = ::GetUserDefaultUILanguage();
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (::LCIDToLocaleName(MAKELCID(id, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) > 0)
        return QString::fromWCharArray(name);
    return PRIMARYLANGID(id) == LANG_CHINESE ? QStringLiteral("zh") : QString();
}

QString program_file_name(const QString &base)
{
    return base + QStringLiteral(".exe");
}

QString module_file_name(const QString &base)
{
    return base + QStringLiteral(".dll");
}

QString own_executable()
{
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
    return QString::fromWCharArray(buf, int(n));
}

QByteArray c_library_path(const QString &path)
{
    return path.toUtf8();
}

QByteArray text_line_end()
{
    return QByteArrayLiteral("\r\n");
}

Qt::CaseSensitivity path_case()
{
    return Qt::CaseInsensitive;
}

QStringList split_path(const QString &path)
{
    QString p = path;
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return p.split(QLatin1Char('\\'));
}

QString folder_of_parts(const QStringList &parts)
{
    if (parts.isEmpty())
        return QString();
    // All empty: paths on different drives or servers.
    if (std::all_of(parts.begin(), parts.end(), [](const QString &p) { return p.isEmpty(); }))
        return QString();
    QString folder = parts.join(QLatin1Char('\\'));
    if (parts.size() == 1 && folder.endsWith(QLatin1Char(':')))
        folder += QLatin1Char('\\');
    return folder;
}

QString data_root()
{
    const QString appdata = qEnvironmentVariable("APPDATA");
    if (!appdata.isEmpty() && QDir::isAbsolutePath(appdata))
        return appdata;
    PWSTR known = nullptr;
    QString root;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &known)))
        root = QString::fromWCharArray(known);
    CoTaskMemFree(known);
    return root.isEmpty() ? QDir::homePath() : root;
}

namespace {

QString win_error_text(DWORD code)
{
    wchar_t *buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
    QString text = n ? QString::fromWCharArray(buf, int(n)).trimmed() : QStringLiteral("Error %1").arg(code);
    if (buf)
        LocalFree(buf);
    return text;
}

}  // namespace

// Names are UTF-16 here and Qt hands them to the W functions unchanged.
PathInfo::PathInfo(const QString &path)
{
    if (path.isEmpty())
        return;
    const QFileInfo fi(path);
    m_symlink = fi.isSymLink();
    m_exists = fi.exists();
    if (!m_exists)
        return;
    m_file = fi.isFile();
    m_dir = fi.isDir();
    m_size = fi.size();
    m_mtime_ms = fi.lastModified().toMSecsSinceEpoch();
    m_atime_ms = fi.lastRead().toMSecsSinceEpoch();
}

bool open_file(QFile &file, const QString &path, QIODevice::OpenMode mode, QString *error)
{
    file.setFileName(path);
    if (QFileInfo(path).isDir()) {
        if (error)
            *error = QStringLiteral("Is a directory");
        return false;
    }
    if (file.open(mode))
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

bool remove_file(const QString &path, QString *error)
{
    const std::wstring w = win_path(path);
    if (DeleteFileW(w.c_str()))
        return true;
    DWORD err = GetLastError();
    // As unlink() on Linux: the read-only attribute (a photo protected in the
    // camera, and so its copy) does not keep a file from being deleted.
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)
        && !(attrs & FILE_ATTRIBUTE_DIRECTORY) && SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
        if (DeleteFileW(w.c_str()))
            return true;
        err = GetLastError();
        SetFileAttributesW(w.c_str(), attrs);
    }
    if (error)
        *error = win_error_text(err);
    return false;
}

bool make_path(const QString &dir)
{
    return QDir().mkpath(dir);
}

bool remove_dir(const QString &dir)
{
    return QDir().rmdir(dir);
}

QString canonical_path(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

HeldFolder::HeldFolder(const QString &dir) : m_path(dir) {}

HeldFolder::~HeldFolder() {}

QList<DirEntry> list_dir(const QString &dir, QString *error)
{
    QList<DirEntry> out;
    if (!QFileInfo(dir).isReadable()) {
        if (error)
            *error = QStringLiteral("Cannot read the folder");
        return out;
    }
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo &e : entries) {
        const bool link = e.isSymLink() || e.isJunction();
        out.append({e.fileName(), e.isDir() && !link, link});
    }
    return out;
}

std::optional<FileStatus> file_status(const QString &path)
{
    const std::wstring w = win_path(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        const qint64 size = (qint64(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        return FileStatus{size, filetime_to_unix(data.ftLastWriteTime)};
    }
    // A link: report its target, as the file is read through it.
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok)
        return std::nullopt;
    const qint64 size = (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return FileStatus{size, filetime_to_unix(info.ftLastWriteTime)};
}

QString change_stamp(const QString &path)
{
    const std::wstring w = win_path(path);
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    const bool ok = GetFileInformationByHandle(h, &info)
                    && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic));
    CloseHandle(h);
    if (!ok)
        return {};
    const quint64 index = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return QStringLiteral("%1:%2:%3")
        .arg(quint64(info.dwVolumeSerialNumber))
        .arg(index)
        .arg(qint64(basic.ChangeTime.QuadPart));
}

QString last_error_text()
{
    return win_error_text(GetLastError());
}

PlaceResult rename_noreplace(const QString &from, const QString &to)
{
    const std::wstring a = win_path(from);
    const std::wstring b = win_path(to);
    // Without MOVEFILE_REPLACE_EXISTING the call fails on a taken name, and
    // without MOVEFILE_COPY_ALLOWED it never turns into a copy across volumes.
    if (MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH))
        return {PlaceOutcome::Placed, {}, false};
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
        return {PlaceOutcome::Taken, {}, false};
    return {PlaceOutcome::Failed, win_error_text(err), err == ERROR_NOT_SAME_DEVICE};
}

bool rename_replace(const QString &from, const QString &to, QString *error)
{
    const std::wstring a = wide(QDir::toNativeSeparators(from));
    const std::wstring b = wide(QDir::toNativeSeparators(to));
    if (MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (error)
        *error = win_error_text(GetLastError());
    return false;
}

namespace {

bool file_identity(const QString &path, BY_HANDLE_FILE_INFORMATION &info)
{
    const std::wstring w = wide(QDir::toNativeSeparators(path));
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    return ok != 0;
}

}  // namespace

bool same_file(const QString &a, const QString &b)
{
    BY_HANDLE_FILE_INFORMATION ia;
    BY_HANDLE_FILE_INFORMATION ib;
    return file_identity(a, ia) && file_identity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber
           && ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool sync_file(int native_fd, QString *error)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(native_fd));
    if (h != INVALID_HANDLE_VALUE && FlushFileBuffers(h))
        return true;
    if (error)
        *error = win_error_text(GetLastError());
    return false;
}

void sync_dir(const QString &)
{
    // NTFS journals the rename itself; folders cannot be flushed like files.
}

}  // namespace bw::platform

#endif  // _WIN32
