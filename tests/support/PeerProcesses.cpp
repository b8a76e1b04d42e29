#include "support/PeerProcesses.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QSet>

#include <mutex>

#include <csignal>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnel::test {
namespace {

constexpr int kMaxGroups = 256;

// The reaper's loop, in the forked child: nothing here may take a lock or allocate (the test program has
// threads, and only the forking thread exists in the child).
[[noreturn]] void runReaper(int input)
{
    // Out of the test program's session and process group, so what ends the program (a terminal's Ctrl-C, a
    // kill of its group) leaves the reaper to clean up after it.
    ::setsid();
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::signal(s, SIG_IGN);
    // Nothing else of the program's stays open here: a socket or file held by the reaper would outlive the
    // program's own close of it.
    if (input != 3) {
        ::dup2(input, 3);
        input = 3;
    }
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
        rlimit limit{};
        const int last =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? int(limit.rlim_cur) : 65536;
        for (int fd = 4; fd < last; ++fd)
            ::close(fd);
    }
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        if (devNull > 3)
            ::close(devNull);
    }

    pid_t groups[kMaxGroups] = {};
    std::int64_t record = 0;
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(input, reinterpret_cast<char *>(&record) + have, sizeof record - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the program has ended
        have += size_t(n);
        if (have < sizeof record)
            continue;
        have = 0;
        const pid_t group = pid_t(record > 0 ? record : -record);
        for (pid_t &slot : groups) {
            if (record > 0 && slot == 0) {
                slot = group;
                break;
            }
            if (record < 0 && slot == group) {
                slot = 0;
                break;
            }
        }
    }
    for (pid_t group : groups)
        if (group > 0)
            ::kill(-group, SIGKILL);
    ::_exit(0);
}

struct Reaper {
    std::mutex mutex;
    int output = -1; // the write end; only the test program holds it (close-on-exec for its children)
    bool tried = false;
};

Reaper &reaper()
{
    static Reaper r;
    return r;
}

void send(std::int64_t record)
{
    Reaper &r = reaper();
    std::lock_guard lock(r.mutex);
    if (!r.tried) {
        r.tried = true;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            const pid_t pid = ::fork();
            if (pid == 0)
                runReaper(fds[0]);
            ::close(fds[0]);
            if (pid > 0)
                r.output = fds[1];
            else
                ::close(fds[1]);
        }
    }
    if (r.output >= 0)
        (void)!::write(r.output, &record, sizeof record); // 8 bytes to a pipe: written whole
}

} // namespace

void PeerProcesses::setUpChild(pid_t parent)
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program may have ended before the line above: then nobody would send the signal.
    if (::getppid() != parent)
        ::_exit(127);
}

void PeerProcesses::watchGroup(qint64 pgid)
{
    if (pgid > 0)
        send(pgid);
}

void PeerProcesses::forgetGroup(qint64 pgid)
{
    if (pgid > 0)
        send(-pgid);
}

qint64 PeerProcesses::start(QProcess &process, const QString &program, const QStringList &arguments)
{
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] { setUpChild(parent); });
    process.start(program, arguments);
    const qint64 pid = process.processId();
    watchGroup(pid);
    return pid;
}

PeerProcesses::Listener PeerProcesses::listenerOf(quint16 port, qint64 pid)
{
    // The kernel's socket tables: "sl local_address rem_address st ... inode", the address as hex "ADDR:PORT",
    // state 0A a listening socket.
    QSet<QByteArray> sockets;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "0A")
                continue;
            const QByteArray &local = fields[1];
            bool ok = false;
            if (local.mid(local.lastIndexOf(':') + 1).toUInt(&ok, 16) == port && ok)
                sockets.insert("socket:[" + fields[9] + "]");
        }
    }
    if (sockets.isEmpty())
        return Listener::Nobody;
    // Every listener on the port must be the process's own: one of another program's takes connections too.
    int own = 0;
    const QByteArray folder = "/proc/" + QByteArray::number(pid) + "/fd";
    if (DIR *fds = ::opendir(folder.constData())) {
        while (const dirent *entry = ::readdir(fds)) {
            char target[64];
            const QByteArray path = folder + '/' + entry->d_name;
            const ssize_t n = ::readlink(path.constData(), target, sizeof target);
            if (n > 0 && sockets.contains(QByteArray(target, int(n))))
                ++own;
        }
        ::closedir(fds);
    }
    return own == sockets.size() ? Listener::Process : Listener::Other;
}

} // namespace tarnel::test
