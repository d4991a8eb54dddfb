/*
 * Makes writes into one folder fail on demand, except on Windows. The constructor tries to mount a
 * 1 MiB tmpfs there; fill() then either fills that volume with a filler file or, without it, sets
 * the process's file size limit to zero. release() undoes whichever was done, and the destructor
 * calls it before unmounting.
 */
#include "full_disk.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#ifndef _WIN32
#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace bw::test {

namespace {

constexpr const char *FILLER = "/.filler";

#ifndef _WIN32
// Mounts made after this vanish with the process; false when the system
// refuses (no privilege, or threads already running).
bool private_mounts()
{
    // Runs once per process; later FullDisk objects reuse the same namespace.
    static const bool ok = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return false;
        // Without this, later mounts could still spread to the namespace the process came from.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return ok;
}

rlimit g_saved_limit{};
void (*g_saved_handler)(int) = SIG_DFL;
#endif

}  // namespace

FullDisk::FullDisk() : m_dir(std::make_unique<QTemporaryDir>())
{
    m_path = m_dir->filePath(QStringLiteral("disk"));
    QDir().mkpath(m_path);
#ifndef _WIN32
    if (private_mounts())
        m_mounted = ::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", 0, "size=1m") == 0;
#endif
}

FullDisk::~FullDisk()
{
    release();
#ifndef _WIN32
    // Comes before m_dir deletes the folder, as members are destroyed after this body.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
#endif
}

void FullDisk::fill(Room room)
{
    if (m_filled)
        return;
    m_filled = true;
#ifdef _WIN32
    Q_UNUSED(room);
#else
    if (m_mounted) {
        QFile filler(m_path + QLatin1String(FILLER));
        if (filler.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
            const QByteArray block(4096, 'f');
            while (filler.write(block) == block.size()) {
            }
            // tmpfs gives files whole pages: one page free holds one small file.
            if (room == Room::LockFile)
                filler.resize(std::max<qint64>(0, filler.size() - 4096));
        }
        return;
    }
    ::getrlimit(RLIMIT_FSIZE, &g_saved_limit);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail.
    g_saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = g_saved_limit;
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &limit);
#endif
}

void FullDisk::release()
{
    if (!m_filled)
        return;
    m_filled = false;
#ifndef _WIN32
    if (m_mounted) {
        QFile::remove(m_path + QLatin1String(FILLER));
        return;
    }
    ::setrlimit(RLIMIT_FSIZE, &g_saved_limit);
    std::signal(SIGXFSZ, g_saved_handler);
#endif
}

}  // namespace bw::test
