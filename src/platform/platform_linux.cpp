/*
 * Answers the platform questions of the program with POSIX calls, the text files of /proc and
 * /sys, and the desktop's own services. A path reaches the direct system calls through
 * native_path(), and list_dir() and canonical_path() bring bytes back through from_native(), so a
 * name that is not UTF-8 survives the round trip. For the drive lists, read_text() supplies the
 * mount table, which the pure parsers in linux_mounts join with removable_devices() and
 * volume_labels() by device path. Errors travel as errno, which has to be read or copied before
 * another system call can change it.
 */
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QUrl>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <algorithm>

namespace bw::platform {

namespace linux_mounts {

// The input is one field, already cut out at the spaces. Each character is looked at once and the
// output is not scanned again, so an escaped backslash followed by digits ("\134040") gives the
// text "\040" and not a space.
QString unescape_mountinfo(const QString &field)
{
    QString out;
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash: "\040" has size 4, so at i = 0 the test is 3
        // < 4 and passes. A shorter tail, or one that is not octal such as "\09x", is copied as it
        // stands.
        if (field[i] == QLatin1Char('\\') && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += QChar(code);
                // Skips the three digits; the loop's own step then passes the backslash.
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Collects bytes rather than characters, because one letter may be spread over several escapes:
// "\xc3\xa9" becomes the bytes C3 A9, which only the conversion at the end joins into "é".
QString unescape_udev_label(const QString &name)
{
    // udev escapes unsafe bytes as \xHH; the label itself is UTF-8.
    QByteArray bytes;
    const QByteArray in = name.toUtf8();
    for (int i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
            bool ok = false;
            const int code = in.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                bytes += char(code);
                i += 3;
                continue;
            }
        }
        bytes += in[i];
    }
    return QString::fromUtf8(bytes);
}

namespace {

// The fields of a mount line that the two parsers below need, with their escapes already undone.
struct MountLine {
    QString root;         // the part of the file system mounted here ("/" for a whole volume)
    QString mount_point;
    QString fs_type;
    // For a disk this is its device path, such as "/dev/sdb1": the key that joins a mount to the
    // removable devices and the labels.
    QString source;
};

// Format: id parent major:minor root mount-point options [optional...] - fstype source super-options
QList<MountLine> parse_mountinfo(const QString &text)
{
    QList<MountLine> out;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The six fixed fields take indexes 0 to 5 and a varying number of optional ones follows,
        // so the search for the separator starts at 6; a lone "-" among the fixed fields is not
        // mistaken for it. In "36 35 8:17 / /media/card rw shared:1 - vfat /dev/sdb1 rw" the dash
        // is at 7, the type at 8 and the source at 9.
        const qsizetype dash = f.indexOf(QStringLiteral("-"), 6);
        // A line that is cut short is skipped, which keeps the indexes below within the list.
        if (f.size() < 6 || dash < 0 || dash + 2 >= f.size())
            continue;
        // Unescaping has to come after the split: a mount point with a space in it would otherwise
        // break into two fields.
        out.append({unescape_mountinfo(f[3]), unescape_mountinfo(f[4]), unescape_mountinfo(f[dash + 1]),
                    unescape_mountinfo(f[dash + 2])});
    }
    return out;
}

}  // namespace

QList<RemovableDrive> parse_removable_mounts(const QString &mountinfo, const QSet<QString> &removable_devices,
                                             const QHash<QString, QString> &labels)
{
    QList<RemovableDrive> out;
    QSet<QString> seen;
    for (const MountLine &m : parse_mountinfo(mountinfo)) {
        // A root other than "/" is a subfolder mounted somewhere else, not the volume. As such a
        // line is skipped before its source is marked as seen, it does not hide a later mount of
        // the whole volume.
        if (m.root != QLatin1String("/") || !removable_devices.contains(m.source) || seen.contains(m.source))
            continue;
        seen.insert(m.source);
        const QString label = labels.value(m.source);
        const QString name = label.isEmpty() ? QStringLiteral("Removable") : label;
        // Both values go into one arg() call, which fills the places in a single pass: a "%2"
        // inside a volume label stays as text.
        out.append({QStringLiteral("%1 (%2)").arg(name, m.mount_point), m.mount_point});
    }
    std::sort(out.begin(), out.end(),
              [](const RemovableDrive &a, const RemovableDrive &b) { return a.root < b.root; });
    return out;
}

QStringList parse_user_mount_points(const QString &mountinfo)
{
    // The closing slash matters: "/mnt" itself and a folder such as "/mnt2" do not match,
    // "/mnt/card" does.
    static const QStringList prefixes = {QStringLiteral("/media/"), QStringLiteral("/mnt/"),
                                         QStringLiteral("/run/media/")};
    QStringList out;
    for (const MountLine &m : parse_mountinfo(mountinfo)) {
        const bool user = std::any_of(prefixes.begin(), prefixes.end(),
                                      [&](const QString &p) { return m.mount_point.startsWith(p); });
        // autofs only marks a place where something may be mounted later.
        if (user && m.fs_type != QLatin1String("autofs") && !out.contains(m.mount_point))
            out.append(m.mount_point);
    }
    return out;
}

}  // namespace linux_mounts

namespace {

// An unreadable file gives the same empty text as an empty one. removable_devices() relies on
// this: a disk without a "device/type" entry simply fails the comparison with "SD".
QString read_text(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// Device nodes of removable disks and their partitions. A disk counts when the
// kernel marks it removable, when it sits on a USB bus (card readers and sticks
// often report removable=0), or when it is an SD card in an MMC slot.
QSet<QString> removable_devices()
{
    QSet<QString> out;
    const QDir sys_block(QStringLiteral("/sys/block"));
    const QStringList disks = sys_block.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &disk : disks) {
        const QString dir = sys_block.filePath(disk);
        const bool removable = read_text(dir + QStringLiteral("/removable")).trimmed() == QLatin1String("1");
        // The entries of /sys/block are links into the device tree. Once resolved, the path of a
        // USB disk runs through its bus, with a part such as "/usb1", which the short path does
        // not show.
        const bool usb = QFileInfo(dir).canonicalFilePath().contains(QLatin1String("/usb"));
        const bool sd_card = read_text(dir + QStringLiteral("/device/type")).trimmed() == QLatin1String("SD");
        if (!removable && !usb && !sd_card)
            continue;
        // The disk itself is listed too, since a stick can carry a file system without a partition
        // table.
        out.insert(QStringLiteral("/dev/") + disk);
        // The pattern covers both naming styles, "sdb1" for sdb and "mmcblk0p1" for mmcblk0. It
        // also lets through other folders whose names begin with the disk's name, so the
        // "partition" entry decides below.
        const QStringList parts = QDir(dir).entryList({disk + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &part : parts)
            if (QFileInfo::exists(dir + QLatin1Char('/') + part + QStringLiteral("/partition")))
                out.insert(QStringLiteral("/dev/") + part);
    }
    return out;
}

QHash<QString, QString> volume_labels()
{
    QHash<QString, QString> out;
    const QDir by_label(QStringLiteral("/dev/disk/by-label"));
    const QFileInfoList links = by_label.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo &link : links) {
        // Resolves the link to the device node, "/dev/sdb1", the form in which the mount table
        // names its source. A link that leads nowhere gives an empty path and is left out.
        const QString device = link.canonicalFilePath();
        if (!device.isEmpty())
            out.insert(device, linux_mounts::unescape_udev_label(link.fileName()));
    }
    return out;
}


bool open_with_desktop(const QUrl &url)
{
    // QDesktopServices needs the GUI application's platform services.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QDesktopServices::openUrl(url);
    // Reached without an application object too, as the cast of a null pointer is null. True means
    // here that xdg-open was started, not that it managed to open anything.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
}

}  // namespace

// Nothing is kept between calls: the mounts, disks and labels are read anew, so a card put in or
// taken out shows at the next call.
QList<RemovableDrive> removable_drives()
{
    return linux_mounts::parse_removable_mounts(read_text(QStringLiteral("/proc/self/mountinfo")), removable_devices(),
                                                volume_labels());
}

void set_process_identity(const QString &)
{
}

bool open_folder(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isDir())
        return false;
    // Made absolute because the URL goes to another program, which need not share our current
    // folder.
    return open_with_desktop(QUrl::fromLocalFile(info.absoluteFilePath()));
}

bool open_with_default_app(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    return open_with_desktop(QUrl::fromLocalFile(info.absoluteFilePath()));
}

bool show_in_folder(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    // The desktop's own file manager selects the file (Nautilus, Dolphin,
    // Nemo, Thunar... answer this interface); without one, the folder opens.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus there is nobody to ask, and the folder is opened below instead.
    if (bus.isConnected()) {
        // ShowItems takes a list of file URLs and a startup id; the empty string is the startup
        // id.
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded)}
             << QString();
        // A file manager started for the call answers in a second or two.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 4000);
        // The call holds up its thread for at most 4000 ms. An error reply, which is also what a
        // timeout gives, has another type and leads on to opening the folder.
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
    }
    // absolutePath() is the folder around the file, without the file's own name.
    return open_with_desktop(QUrl::fromLocalFile(info.absolutePath()));
}

bool open_url(const QString &url)
{
    // Only web addresses: a file path or another scheme could start a program.
    const QUrl u(url, QUrl::StrictMode);
    // An address without a scheme has an empty one here and is refused by the test below.
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    return open_with_desktop(u);
}

bool start_detached_self()
{
    const QString exe = own_executable();
    if (exe.isEmpty())
        return false;
    return QProcess::startDetached(exe, {});
}

// "/", the home folder, then the mount points of removable volumes and of the
// file systems mounted under /media, /mnt and /run/media, each once.
QStringList drive_roots()
{
    QStringList out = {QStringLiteral("/")};
    const QString home = QDir::homePath();
    // The home folder can be "/" itself, which is already in the list.
    if (!out.contains(home))
        out.append(home);
    // Read once for both parsers, so that they work from the same state of the mounts.
    const QString mountinfo = read_text(QStringLiteral("/proc/self/mountinfo"));
    QStringList extra;
    for (const RemovableDrive &d :
         linux_mounts::parse_removable_mounts(mountinfo, removable_devices(), volume_labels()))
        extra.append(d.root);
    extra += linux_mounts::parse_user_mount_points(mountinfo);
    // A card under /media is found by both parsers and must appear once. The folder test is needed
    // because a mount point can also be a single file, or be gone by now.
    for (const QString &p : std::as_const(extra))
        if (!out.contains(p) && QFileInfo(p).isDir())
            out.append(p);
    return out;
}

QString normalize_path(const QString &path)
{
    // Without this an empty path would turn into the current folder.
    if (path.isEmpty())
        return QString();
    // cleanPath() works on the text alone: with /home/u as the current folder, "x/../b.jpg"
    // becomes "/home/u/b.jpg" whether or not x exists or is a link.
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

QString path_key(const QString &path)
{
    return path;
}

bool name_usable(const QString &name)
{
    // A slash would make two path parts of the name. "CON" and "a." pass here, unlike on Windows.
    return !name.isEmpty() && !name.contains(QLatin1Char('/'));
}

QString ui_language()
{
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QByteArray value = qgetenv(name);
        // A variable that is set but empty counts as unset, and the next one is asked.
        if (!value.isEmpty())
            return QString::fromLocal8Bit(value);
    }
    return QString();
}

QString program_file_name(const QString &base)
{
    return base;
}

QString module_file_name(const QString &base)
{
    return QStringLiteral("lib%1.so").arg(base);
}

QString own_executable()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    // The kernel's link to the running program serves callers that run before the application
    // object exists.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QByteArray c_library_path(const QString &path)
{
    return native_path(path);
}

QByteArray text_line_end()
{
    return QByteArrayLiteral("\n");
}

Qt::CaseSensitivity path_case()
{
    return Qt::CaseSensitive;
}

QStringList split_path(const QString &path)
{
    // Empty parts are kept, and the leading one marks an absolute path: "/a/b" gives "", "a", "b".
    // folder_of_parts() depends on it.
    return path.split(QLatin1Char('/'));
}

QString folder_of_parts(const QStringList &parts)
{
    if (parts.isEmpty())
        return QString();
    // The first part of an absolute path is empty, and joining it alone would give an empty text,
    // so parts that are all empty are taken as the root. "" and "a" join to "/a".
    const bool root = std::all_of(parts.begin(), parts.end(), [](const QString &p) { return p.isEmpty(); });
    return root ? QStringLiteral("/") : parts.join(QLatin1Char('/'));
}

QString data_root()
{
    const QString appdata = qEnvironmentVariable("APPDATA");
    return appdata.isEmpty() ? QDir::homePath() : appdata;
}

// A double holds present-day seconds in steps of about 0.24 microseconds, so the last digits of
// the nanoseconds are rounded away; change_stamp() keeps them whole.
std::optional<FileStatus> file_status(const QString &path)
{
    struct stat st;
    if (::stat(native_path(path).constData(), &st) != 0)
        return std::nullopt;
    // Same arithmetic as the usual float st_mtime, so stored times compare exactly.
    return FileStatus{qint64(st.st_size), double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9};
}

QString change_stamp(const QString &path)
{
    struct stat st;
    if (::stat(native_path(path).constData(), &st) != 0)
        return {};
    // The device belongs in the stamp because inode numbers repeat between file systems. The
    // nanoseconds are not padded with zeros, so the text is for comparing as a whole, not for
    // reading back as a time.
    return QStringLiteral("%1:%2:%3.%4")
        .arg(quint64(st.st_dev))
        .arg(quint64(st.st_ino))
        .arg(qint64(st.st_ctim.tv_sec))
        .arg(qint64(st.st_ctim.tv_nsec));
}

namespace {

// Whole-number arithmetic that drops what is below a millisecond: 12 s and 345678901 ns give
// 12345.
qint64 to_ms(const timespec &t)
{
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

QString errno_text(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Callers may pass no text to fill. The code comes in as a value, so it is fixed before anything
// here can change errno.
void set_error(QString *error, int code)
{
    if (error)
        *error = errno_text(code);
}

}  // namespace

PathInfo::PathInfo(const QString &path)
{
    if (path.isEmpty())
        return;
    const QByteArray name = native_path(path);
    struct stat st;
    // lstat looks at the link itself, the only way to notice one.
    if (::lstat(name.constData(), &st) != 0)
        return;
    m_symlink = S_ISLNK(st.st_mode);
    // For a link, st is now filled again from its target, so the type, size and times below are
    // the target's. A dangling link stops here with m_symlink set and everything else at its
    // default.
    if (m_symlink && ::stat(name.constData(), &st) != 0)
        return;
    m_exists = true;
    m_file = S_ISREG(st.st_mode);
    m_dir = S_ISDIR(st.st_mode);
    m_size = qint64(st.st_size);
    m_mtime_ms = to_ms(st.st_mtim);
    m_atime_ms = to_ms(st.st_atim);
}

bool open_file(QFile &file, const QString &path, QIODevice::OpenMode mode, QString *error)
{
    // Close-on-exec keeps the descriptor from leaking into programs started meanwhile, such as
    // xdg-open.
    int flags = O_CLOEXEC;
    // This open empties an existing file only when the mode has Truncate, and refuses it when the
    // mode has NewOnly; WriteOnly alone creates a missing file and leaves the content of an
    // existing one.
    if (mode.testFlag(QIODevice::WriteOnly))
        flags |= (mode.testFlag(QIODevice::ReadOnly) ? O_RDWR : O_WRONLY) | O_CREAT
                 | (mode.testFlag(QIODevice::NewOnly) ? O_EXCL : 0)
                 | (mode.testFlag(QIODevice::Truncate) ? O_TRUNC : 0);
    else
        flags |= O_RDONLY;
    // Not blocking, so that a FIFO under a photo's name cannot hang the open.
    const int fd = ::open(native_path(path).constData(), flags | O_NONBLOCK, 0666);
    if (fd < 0) {
        set_error(error, errno);
        return false;
    }
    // The type is asked of the open descriptor rather than of the path, so the answer is about the
    // very file that was opened, even if the name has since passed to another.
    struct stat st;
    // Stays 0 for a regular file. The last branch of the chain makes the descriptor blocking
    // again, as only the opening had to return at once. The reason is stored here because close()
    // may change errno.
    int code = 0;
    if (::fstat(fd, &st) != 0)
        code = errno;
    else if (S_ISDIR(st.st_mode))
        code = EISDIR;
    else if (!S_ISREG(st.st_mode))
        code = EINVAL;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        code = errno;
    if (code != 0) {
        ::close(fd);
        set_error(error, code);
        return false;
    }
    // On success the QFile owns the descriptor and closes it; on failure closing it remains our
    // task.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool remove_file(const QString &path, QString *error)
{
    // Takes away the name only: for a link, the target stays.
    if (::unlink(native_path(path).constData()) == 0)
        return true;
    set_error(error, errno);
    return false;
}

bool make_path(const QString &dir)
{
    // Cleaning removes doubled and trailing slashes, so that each slash met in the loop ends one
    // real level.
    const QByteArray name = native_path(QDir::cleanPath(dir));
    struct stat st;
    if (::stat(name.constData(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // Each missing level in turn, from the top; one made meanwhile by another
    // process is as good as our own.
    for (qsizetype i = 1; i <= name.size(); ++i) {
        // For "/a/b" (size 4) levels are made at i = 2, "/a", and at i = 4, "/a/b". Starting at 1
        // passes over the leading slash, which would give an empty name.
        if (i < name.size() && name[i] != '/')
            continue;
        const QByteArray level = name.left(i);
        // EEXIST also comes up when a plain file has the name, so it proves no folder; the check
        // after the loop does.
        if (::mkdir(level.constData(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return ::stat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_dir(const QString &dir)
{
    return ::rmdir(native_path(dir).constData()) == 0;
}

QString canonical_path(const QString &path)
{
    // Given a null buffer, realpath allocates the result itself, so it has to be freed once the
    // bytes are copied.
    char *real = ::realpath(native_path(path).constData(), nullptr);
    if (!real)
        return QString();
    const QString out = from_native(QByteArray(real));
    ::free(real);
    return out;
}

HeldFolder::HeldFolder(const QString &dir) : m_path(dir)
{
    // An ordinary name works in Qt's classes as it is, so no descriptor is opened and m_fd stays
    // -1.
    if (!has_escaped_bytes(dir))
        return;
    m_fd = ::open(native_path(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // This path is good only while the object lives: after the close the number may stand for
    // another file. If the open failed, m_path remains the folder's own path.
    if (m_fd >= 0)
        m_path = QStringLiteral("/proc/self/fd/%1").arg(m_fd);
}

HeldFolder::~HeldFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QList<DirEntry> list_dir(const QString &dir, QString *error)
{
    QList<DirEntry> out;
    const int fd = ::open(native_path(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, errno);
        return out;
    }
    // From here the stream owns the descriptor, and closedir() closes both. Only when this call
    // fails must fd be closed by hand, after errno has been read.
    DIR *d = ::fdopendir(fd);
    if (!d) {
        set_error(error, errno);
        ::close(fd);
        return out;
    }
    while (const dirent *e = ::readdir(d)) {
        // Copied at once, as the next readdir() may overwrite the entry.
        const QByteArray raw(e->d_name);
        if (raw == "." || raw == "..")
            continue;
        DirEntry entry;
        entry.name = from_native(raw);
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems leave the type to a separate look.
            struct stat st;
            // Does not follow links, in keeping with d_type, which describes the entry itself. If
            // the look fails, the type stays unknown and the entry is still listed, with both
            // flags false.
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        entry.is_dir = type == DT_DIR;
        entry.is_symlink = type == DT_LNK;
        out.append(entry);
    }
    ::closedir(d);
    return out;
}

QString last_error_text()
{
    // Only meaningful directly after the call that failed, since later calls may replace errno.
    return errno_text(errno);
}

namespace {

// Takes the code as a value because callers clean up first, and that may change errno. EXDEV sets
// cross_device, which tells a move between volumes from other failures.
PlaceResult place_failed(int code)
{
    return {PlaceOutcome::Failed, errno_text(code), code == EXDEV};
}

// FAT (memory cards) neither renames without replacing nor links. The name is
// taken by an exclusive create, which fails on a taken name (in any letter case
// there), and the file is renamed over that empty file of ours, once it is
// certain that nobody wrote into it meanwhile.
PlaceResult reserve_and_rename(const QByteArray &a, const QByteArray &b)
{
    const int fd = ::open(b.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        return e == EEXIST ? PlaceResult{PlaceOutcome::Taken, {}, false} : place_failed(e);
    }
    struct stat mine;
    struct stat now;
    const bool stated = ::fstat(fd, &mine) == 0;
    ::close(fd);
    // The name must still lead to the file created above, with the same device and inode, and that
    // file must still be empty. Otherwise somebody else has used the name, and it is reported as
    // taken instead of being renamed over.
    if (!stated || ::lstat(b.constData(), &now) != 0 || now.st_dev != mine.st_dev || now.st_ino != mine.st_ino
        || now.st_size != 0)
        return {PlaceOutcome::Taken, {}, false};
    if (::rename(a.constData(), b.constData()) != 0) {
        // Kept before the clean-up: unlink() takes the empty placeholder away again and may set
        // errno itself.
        const int e = errno;
        ::unlink(b.constData());
        return place_failed(e);
    }
    return {PlaceOutcome::Placed, {}, false};
}

}  // namespace

PlaceResult rename_noreplace(const QString &from, const QString &to)
{
    const QByteArray a = native_path(from);
    const QByteArray b = native_path(to);
#ifdef SYS_renameat2
    // Called through syscall: glibc's wrapper needs 2.28 and _GNU_SOURCE.
    if (::syscall(SYS_renameat2, AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), 1u /* RENAME_NOREPLACE */) == 0)
        return {PlaceOutcome::Placed, {}, false};
    const int err = errno;
    if (err == EEXIST)
        return {PlaceOutcome::Taken, {}, false};
    // These three codes say that the kernel or the file system does not know the flag, so the next
    // way is tried. Others, such as ENOENT or EXDEV, would defeat a link as well and are final.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return place_failed(err);
#endif
    // The file system cannot rename without replacing: a hard link fails on a
    // taken name just as atomically, then the old name goes.
    if (::link(a.constData(), b.constData()) != 0) {
        const int e = errno;
        if (e == EEXIST)
            return {PlaceOutcome::Taken, {}, false};
        // EPERM is the usual answer of a file system without hard links; only then is the
        // placeholder method used.
        if (e == EPERM || e == ENOTSUP || e == ENOSYS)
            return reserve_and_rename(a, b);
        return place_failed(e);
    }
    // Between link() and this call the file has both names. If the old one cannot be removed, the
    // new one is taken back, so a failure leaves things as they were.
    if (::unlink(a.constData()) != 0) {
        const int e = errno;
        ::unlink(b.constData());
        return place_failed(e);
    }
    return {PlaceOutcome::Placed, {}, false};
}

bool rename_replace(const QString &from, const QString &to, QString *error)
{
    if (::rename(native_path(from).constData(), native_path(to).constData()) == 0)
        return true;
    set_error(error, errno);
    return false;
}

bool same_file(const QString &a, const QString &b)
{
    struct stat sa;
    struct stat sb;
    // An inode number is unique only within its device, so both have to agree.
    return ::stat(native_path(a).constData(), &sa) == 0 && ::stat(native_path(b).constData(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool sync_file(int native_fd, QString *error)
{
    // Covers only what has reached the system: data still in a QFile's buffer must be flushed by
    // the caller first.
    if (::fsync(native_fd) == 0)
        return true;
    if (error)
        *error = errno_text(errno);
    return false;
}

void sync_dir(const QString &dir)
{
    // A folder cannot be opened for writing; a read-only descriptor is enough for fsync.
    const int fd = ::open(native_path(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace bw::platform
