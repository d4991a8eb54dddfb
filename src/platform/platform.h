#pragma once

// Everything that differs between operating systems. Windows code lives in
// platform_win.cpp, Linux code in platform_linux.cpp; only one is built.

#include <QFile>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace bw {

// A mounted removable volume as the source list shows it.
struct RemovableDrive {
    QString display;
    QString root;
};

}  // namespace bw

namespace bw::platform {

// Mounted removable volumes (Windows: drive letters of type removable, in
// letter order; Linux: mounted file systems on removable or USB block devices,
// in mount-point order). Never fails; may be empty.
QList<RemovableDrive> removable_drives();

// Windows: sets the process's AppUserModelID so the taskbar groups our windows
// under our own icon. No-op elsewhere. Failures are ignored.
void set_process_identity(const QString &app_id);

// Opens a folder in the system file browser / an address in the default web
// browser. Return false when the request could not be handed to the system.
bool open_folder(const QString &path);
bool open_url(const QString &url);
// Opens a photo or clip with the program the system has for its type (the
// default viewer). Only existing files; on Windows a type the system would
// run as a program is refused. False when it could not be handed over.
bool open_with_default_app(const QString &path);
// Shows the file in the system file manager with the file selected (Windows
// Explorer; on Linux the desktop's org.freedesktop.FileManager1 service);
// where the desktop offers no way to select it, opens its folder. False when
// the file is gone or neither could be done.
bool show_in_folder(const QString &path);

// Starts a new instance of our own executable without arguments.
bool start_detached_self();

// Top-level entries for the folder picker tree.
// Windows: every existing drive root A:\ to Z:\.
// Linux: "/", the home folder, then the mount points of mounted removable or
// user file systems under /media, /mnt and /run/media (see platform_linux.cpp).
QStringList drive_roots();

// Absolute path against the current directory, "." and ".." resolved, native
// separators; letter case and symbolic links are left as given.
QString normalize_path(const QString &path);

struct FileStatus {
    qint64 size = 0;
    double mtime = 0.0;  // seconds since 1970-01-01 UTC with the file system's full fraction
};

// Size and modification time of a file, following symbolic links; nothing when
// the status cannot be read.
std::optional<FileStatus> file_status(const QString &path);

// A mark of the file's identity and last change that no program can set back
// as it can the modification time: the inode and change time on Linux, the
// file index and NTFS change time on Windows. Empty when it cannot be read.
QString change_stamp(const QString &path);

// File names as the program holds them. A Linux name is bytes and need not be
// UTF-8 (an old camera writes Latin-1 "caf\xe9.jpg"); Qt's own conversions
// replace such bytes, so those names cannot pass through QFile, QDir or
// QFileInfo. Our QString form carries each byte that is not part of valid
// UTF-8 as the lone surrogate U+DC80 + byte; everything else is plain UTF-16,
// so for a valid name both converters are exactly Qt's conversion. Windows
// names are UTF-16 already and reach the W functions unchanged; there the
// converters only give stored keys a byte form.
QByteArray native_path(const QString &path);
QString from_native(const QByteArray &bytes);
// True when the text carries such an escaped byte, i.e. has no UTF-8 form
// that gives the name back.
bool has_escaped_bytes(const QString &text);
// The text with escaped bytes shown as U+FFFD, for people (window, CSV exports).
QString display_name(const QString &text);

// What the file system says about one path, read once at construction: a
// QFileInfo for the names above (on Windows it is one).
class PathInfo {
public:
    explicit PathInfo(const QString &path);
    bool exists() const { return m_exists; }  // following links
    bool is_file() const { return m_file; }
    bool is_dir() const { return m_dir; }
    bool is_symlink() const { return m_symlink; }  // also a dangling one
    qint64 size() const { return m_size; }
    qint64 mtime_ms() const { return m_mtime_ms; }  // milliseconds since 1970 UTC
    qint64 atime_ms() const { return m_atime_ms; }

private:
    bool m_exists = false;
    bool m_file = false;
    bool m_dir = false;
    bool m_symlink = false;
    qint64 m_size = 0;
    qint64 m_mtime_ms = 0;
    qint64 m_atime_ms = 0;
};

// Opens `file` on `path` (ReadOnly, or WriteOnly with NewOnly for a new file);
// anything but a regular file is refused. The QFile is left without a file name on Linux. False
// with the system's text in `error`.
bool open_file(QFile &file, const QString &path, QIODevice::OpenMode mode, QString *error = nullptr);
// Deletes a file or a link (never a folder); false with the system's text in `error`.
bool remove_file(const QString &path, QString *error = nullptr);
// Creates the folder and its missing parents; true when it exists afterwards.
bool make_path(const QString &dir);
// Removes an empty folder.
bool remove_dir(const QString &dir);
// The path with links resolved; empty when it does not exist.
QString canonical_path(const QString &path);

// A folder held open for as long as this object lives. path() names it in a
// form that Qt's file classes (QLockFile) can use: the folder's own path, or
// on Linux, when that has escaped bytes, /proc/self/fd/N of the held folder.
class HeldFolder {
public:
    explicit HeldFolder(const QString &dir);
    ~HeldFolder();
    HeldFolder(const HeldFolder &) = delete;
    HeldFolder &operator=(const HeldFolder &) = delete;
    QString path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};

struct DirEntry {
    QString name;
    bool is_dir = false;      // a folder, not through a link
    bool is_symlink = false;
};
// Every entry of a folder except "." and "..", in the system's order; empty,
// with the system's text in `error`, when the folder cannot be read.
QList<DirEntry> list_dir(const QString &dir, QString *error = nullptr);

// Outcome of placing a file under a new name.
enum class PlaceOutcome {
    Placed,  // the file now has the new name
    Taken,   // the name exists; nothing was changed
    Failed,  // see `error` (the system's own text)
};
struct PlaceResult {
    PlaceOutcome outcome = PlaceOutcome::Failed;
    QString error;
    bool cross_device = false;  // Failed because the two names lie on different volumes
};

// Renames `from` to `to` only while `to` does not exist, in one atomic step of
// the operating system, so a file that appears under `to` meanwhile is never
// replaced or truncated (Linux: renameat2 RENAME_NOREPLACE, else link + unlink,
// else, on file systems with neither such as FAT, a rename over an empty file
// created exclusively under `to`; Windows: MoveFileExW without
// MOVEFILE_REPLACE_EXISTING).
PlaceResult rename_noreplace(const QString &from, const QString &to);

// Renames `from` to `to`, replacing a file already under `to` in one step
// (Linux: rename; Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING). False
// with the system's own text in `error`.
bool rename_replace(const QString &from, const QString &to, QString *error = nullptr);

// True when both names lead to one and the same file (following links, on one
// volume): a second name of a file rather than a copy of it. False when either
// cannot be read.
bool same_file(const QString &a, const QString &b);

// Forces the written data of an open file to the storage device (fsync,
// FlushFileBuffers). False with errno-style text in `error` on failure.
bool sync_file(int native_fd, QString *error = nullptr);
// Makes a rename or creation in this folder durable (fsync of the folder on
// Linux; nothing to do on Windows). Failures are ignored.
void sync_dir(const QString &dir);

// The system's text for the current error code (errno / GetLastError).
QString last_error_text();

// Whether the system can give a file or folder this name. Windows cannot: it
// takes reserved device names ("CON", "NUL.jpg", "com1.JPG") for the device and
// drops a trailing dot or space ("a." opens "a"). Linux takes any name.
bool name_usable(const QString &name);

// Whether a FAT or exFAT memory card can hold this name: none of "*/:<>?\|,
// no control character, no trailing dot or space. The same on every system:
// the card's file system decides, not the one reading it.
bool fits_memory_card(const QString &name);

// The user's interface language as the system names it ("zh_CN.UTF-8",
// "zh-CN", "en-US"): Linux from LC_ALL, LC_MESSAGES or LANG, the first one
// set; Windows the user's UI language (GetUserDefaultUILanguage). Empty when
// none is known.
QString ui_language();

// The folder that holds the per-user data folder: %APPDATA%, else the user's
// Roaming AppData folder (Windows); $APPDATA, else the home folder (elsewhere).
QString data_root();

// ---- our own files, text and path syntax ----
// A program of ours beside this one: "brushwick-cli" ("brushwick-cli.exe" on Windows).
QString program_file_name(const QString &base);
// A module of ours loaded at run time: "libNAME.so" ("NAME.dll" on Windows).
QString module_file_name(const QString &base);
// The running program's file, asked of the system (no application object needed).
QString own_executable();
// A path as C libraries that open files by a char name take it (SQLite,
// FFmpeg): UTF-8 on Windows, where they turn it into a wide name; the name's
// own bytes elsewhere, a name that is not UTF-8 included.
QByteArray c_library_path(const QString &path);
// The line end of text files written for the user's own tools (CSV logs).
QByteArray text_line_end();
// How two spellings of a path compare: by letter case on Linux, not on Windows.
Qt::CaseSensitivity path_case();
// A path's parts between separators ('/', and '\\' on Windows).
QStringList split_path(const QString &path);
// The folder that leading parts of split_path() name: "/" for the root on
// Linux, a drive's root with its separator on Windows ("C:\\"); empty where
// they name none (paths on other drives or servers).
QString folder_of_parts(const QStringList &parts);

// Identity key of a normalised path: case-folded with backslashes on Windows,
// the path itself elsewhere (Linux file systems are case-sensitive).
QString path_key(const QString &path);

// Pure parts of the Linux drive list, exposed for tests.
namespace linux_mounts {

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a space).
QString unescape_mountinfo(const QString &field);
// Undoes udev's escapes in /dev/disk/by-label names ("\x20" for a space).
QString unescape_udev_label(const QString &name);

// Picks the removable volumes out of mountinfo text. `removable_devices` holds
// device paths such as "/dev/sdb1" that belong to removable or USB disks;
// `labels` maps device paths to volume labels (already unescaped). A device
// mounted several times is listed once, at its first mount of the whole volume.
// Result sorted by mount point; display "{label} ({mount point})", "Removable"
// when the label is empty; root is the mount point.
QList<RemovableDrive> parse_removable_mounts(const QString &mountinfo, const QSet<QString> &removable_devices,
                                             const QHash<QString, QString> &labels);

// Mount points from mountinfo text that the folder picker offers as extra
// roots: those under /media/, /mnt/ and /run/media/, in mountinfo order, each once.
QStringList parse_user_mount_points(const QString &mountinfo);

}  // namespace linux_mounts

}  // namespace bw::platform
