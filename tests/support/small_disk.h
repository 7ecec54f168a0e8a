#pragma once

#include <QString>

namespace qortest {

// A folder that lies on a file system of its own, only a few pages large,
// so that writes into it meet a real full disk: a tmpfs mounted over the
// folder (Linux, where the test may mount). Elsewhere nothing is mounted
// and mounted() is false; tests skip with reason().
class SmallDisk {
public:
    // `folder` is made when missing; what it held is hidden while mounted.
    SmallDisk(const QString& folder, int kibibytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return _mounted; }
    const QString& reason() const { return _reason; }
    // Takes all free space but about `leftBytes` with a filler file.
    void fill(qint64 leftBytes) const;
    qint64 freeBytes() const;

private:
    QString _folder;
    bool _mounted = false;
    QString _reason;
};

} // namespace qortest
