#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <sys/types.h>

class QProcess;

namespace tarnel::test {

// The servers a test program starts (prosody, kamailio) end with the test program, however it ends: a
// crash, an abort, or SIGKILL from a time-out. Each peer runs in a process group of its own; a small reaper
// process, forked once per test program and outside its process group, waits on a pipe that only the test
// program holds and kills every group still registered once the pipe closes, which the kernel does when the
// program ends. The peer itself also gets SIGKILL as its parent-death signal, which covers the moment between
// its start and its registration; the kernel sends that when the thread that started it ends, so peers are
// started from the thread that runs the tests (the main thread).
//
//   m_pid = PeerProcesses::start(*m_process, program, arguments);
//   ...
//   (stop it)
//   PeerProcesses::forgetGroup(m_pid);
class PeerProcesses
{
public:
    // What the child runs between fork and exec (async-signal-safe only): a process group of its own, and
    // death with the program that started it (parent: the test program's pid, taken before the fork).
    static void setUpChild(pid_t parent);
    // Makes a started peer's process group end with the test program.
    static void watchGroup(qint64 pgid);
    // Its group has been ended by the test: the number may be reused.
    static void forgetGroup(qint64 pgid);
    // Starts process as a peer: setUpChild as its child modifier, then watchGroup once it runs. Answers its
    // pid (and so its group), 0 when it did not start; keep it for forgetGroup, QProcess forgets it at the end.
    static qint64 start(QProcess &process, const QString &program, const QStringList &arguments);

    // Who listens on a TCP port (any local address): a peer is ready only once the socket is its own, since a
    // port found free a moment earlier may have gone to another program meanwhile (a second test program, a
    // demo site), and a connection would then reach that program instead.
    enum class Listener { Nobody, Process, Other };
    static Listener listenerOf(quint16 port, qint64 pid);
};

} // namespace tarnel::test
