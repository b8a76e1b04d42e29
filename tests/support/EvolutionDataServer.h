#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace tarnel::test {

// A real Evolution Data Server for the address-book tests, on a private session bus of the test program's
// own: `dbus-run-session` started with HOME and the XDG folders inside a temporary folder of the program, so
// the desktop's session and its address books are never touched. The service's daemons are started by the
// bus on first use and end with it; the bus ends with the test program (PeerProcesses).
//
// The program's D-Bus clients (GLib's session connection, and so libebook) are pointed at that bus when it
// starts, which must happen before anything in the program uses the session bus; a program runs one such bus.
// The program's XDG_DATA_HOME is pointed at the service's, as on a desktop where both run as one user: the
// program finds the service's picture files there.
//
// The fixture's own client (another client than the program's, as a second application would be) fills the
// built-in local address book through libebook.
class EvolutionDataServer
{
public:
    // Whether dbus-run-session and the service's daemons are installed.
    static bool installed();
    // The bus and the service, started on first call; null when they could not be started (reason in
    // startError()).
    static EvolutionDataServer *shared();
    static QString startError();

    ~EvolutionDataServer();

    // The built-in address book ("system-address-book"), through the fixture's client.
    QString bookUid() const;
    // The folder the service keeps the built-in book's pictures in (made when missing).
    QString pictureFolder() const;
    // Adds the card (vCard 3.0 text; its UID, when it has one, is kept) and answers its UID; empty on failure.
    QString addContact(const QString &vcard);
    // Adds many cards in one request; false on failure.
    bool addContacts(const QStringList &vcards);
    // Replaces the card with that text's UID.
    bool modifyContact(const QString &vcard);
    bool removeContact(const QString &uid);
    // Empties the book.
    bool removeAllContacts();
    // The last error of the calls above.
    QString lastError() const;

    class Private;

private:
    EvolutionDataServer();
    std::unique_ptr<Private> d;
};

} // namespace tarnel::test
