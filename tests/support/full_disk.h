#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace bw::test {

// A folder whose writes fail the way a full disk makes them fail. Where the
// system allows it (root, or user namespaces) it is a small tmpfs mounted in a
// private mount namespace of the test process, so writes end in "No space
// left on device" and nothing stays mounted after the process; elsewhere a
// file size limit of the process makes every write fail with "File too large".
class FullDisk {
public:
    FullDisk();
    ~FullDisk();
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    QString path() const { return m_path; }
    // A real small volume: writes fail with ENOSPC.
    bool mounted() const { return m_mounted; }
    // What stays free once the disk is filled.
    enum class Room {
        None,      // every write fails
        LockFile,  // a small file (a run's lock) still fits, nothing more; only when mounted()
    };
    // From now on writes into the folder fail.
    void fill(Room room = Room::None);
    // Space again.
    void release();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
    bool m_mounted = false;
    bool m_filled = false;
};

}  // namespace bw::test
