#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace tarnel {

// One running program per user (and per TARNEL_HOME): the first process listens on a local socket private to
// the user; a later one hands its URLs (or, without any, a request to show the window) to the first and ends.
// Main thread.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // The socket's name: the program's, the user's and a digest of the settings folder, so two homes (tests,
    // a second profile by hand) never meet.
    static QString serverName();

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // Hands the messages to a running first instance; true when one took them. An empty list asks it to show
    // its window.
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
