#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace tarnel {

// One running program per user (and per TARNEL_HOME): the first process listens on a local socket private to
// the user; a later one hands its URLs (or, without any, a request to show the window) to the first and ends.
// Main thread.
//
// The URLs handed over are the user's, and whoever answers on the socket decides whether a start goes on: the
// socket lives in a folder only the user can enter (the session's runtime folder, else a 0700 folder of our
// own in the temporary folder, refused when it is a link or not the user's), and each side checks the other's
// user id from the kernel (SO_PEERCRED), the client also the socket file's owner.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // The socket's path: in the user's private folder, named by a digest of the settings folder, so two homes
    // (tests, a second profile by hand) never meet. Empty when no private folder can be had.
    static QString socketPath();

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // Hands the messages to a running first instance of this user; true when one took them. An empty list asks
    // it to show its window.
    static bool sendToRunning(const QStringList &messages, int timeoutMs = 2000);
    // Becomes the first instance. False when another one answers on the socket (or it cannot listen); a socket
    // file left by a program that ended without cleaning up is replaced.
    bool listen();
    bool isListening() const;

signals:
    // A later process's URL, as it was given.
    void messageReceived(const QString &message);
    // A later process started without a URL.
    void activationRequested();

private:
    QLocalServer *m_server = nullptr;
};

} // namespace tarnel
