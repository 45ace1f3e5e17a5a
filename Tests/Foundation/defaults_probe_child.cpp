// Runs DefaultsProbe where the test process itself cannot: with the settings folder
// mounted read-only (so that moving the file aside fails, for root too) until the load is
// done, or as an unprivileged user (so that a file without read permission stays
// unreadable when the tests run as root). Prints the probe; exit code 77 when this
// machine cannot arrange it, with the reason on stderr.
#include "DefaultsProbe.h"

#include <QDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr int kCannotArrange = 77;
constexpr uid_t kNobody = 65534;

int cannot(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return kCannotArrange;
}

bool writeFile(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return written;
}

// A mount namespace of our own; without root, inside a user namespace mapping us to root.
// Needs a single-threaded process: nothing of Qt has started a thread yet.
int enterMountNamespace()
{
    if (::unshare(CLONE_NEWNS) == 0)
        return 0;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return cannot("unshare");
    if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1")
        || !writeFile("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
        return cannot("user namespace maps");
    return 0;
}

int readOnlyFolder(const QString &path)
{
    if (const int failed = enterMountNamespace())
        return failed;
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // Private, so that nothing of ours reaches the mounts outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return cannot("mount private");
    if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0
        || ::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return cannot("read-only bind mount");
    bool lifted = true;
    const DefaultsProbe probe = DefaultsProbe::run(path, [&] { lifted = ::umount2(folder.constData(), 0) == 0; });
    if (!lifted)
        return cannot("umount");
    std::fputs(probe.toText().constData(), stdout);
    return 0;
}

int unprivileged(const QString &path)
{
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        return cannot("setuid");
    std::fputs(DefaultsProbe::run(path).toText().constData(), stdout);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s read-only-folder|unprivileged <defaults.json>\n", argv[0]);
        return 2;
    }
    const QString path = QFile::decodeName(argv[2]);
    if (std::strcmp(argv[1], "read-only-folder") == 0)
        return readOnlyFolder(path);
    if (std::strcmp(argv[1], "unprivileged") == 0)
        return unprivileged(path);
    return 2;
}
