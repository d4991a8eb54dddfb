#pragma once

// Everything that differs between operating systems. Windows code lives in
// platform_win.cpp, Linux code in platform_linux.cpp; only one is built.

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

// Names in `dir` that this build cannot open because they do not survive
// conversion to text (Linux: not UTF-8; Qt's listings leave them out), shown
// with the undecodable bytes replaced. Empty on Windows, where names are text.
QStringList unrepresentable_names(const QString &dir);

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
// replaced or truncated (Linux: renameat2 RENAME_NOREPLACE, else link + unlink;
// Windows: MoveFileExW without MOVEFILE_REPLACE_EXISTING).
PlaceResult rename_noreplace(const QString &from, const QString &to);

// Forces the written data of an open file to the storage device (fsync,
// FlushFileBuffers). False with errno-style text in `error` on failure.
bool sync_file(int native_fd, QString *error = nullptr);
// Makes a rename or creation in this folder durable (fsync of the folder on
// Linux; nothing to do on Windows). Failures are ignored.
void sync_dir(const QString &dir);

// The system's text for the current error code (errno / GetLastError).
QString last_error_text();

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
