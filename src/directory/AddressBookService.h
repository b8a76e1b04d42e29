#pragma once

#include "foundation/LocalContact.h"

#include <QObject>
#include <QString>

#include <memory>

namespace tarnel {

// What one enumeration of the desktop's address books gave.
struct AddressBookLoad {
    // The number the caller gave the load, handed back unchanged.
    quint64 generation = 0;
    // Every contact of every enabled address book, book by book in the order the service lists them, each
    // book's contacts in its own order.
    LocalContactList contacts;
    // False when there is no address-book service, or a book could not be read to its end; contacts then
    // holds what was read before.
    bool succeeded = false;
    // No address-book service answered: the desktop has no address book at all (not a failure to read one).
    bool noService = false;
    QString error;
};

// The desktop's address books, as Evolution Data Server keeps them (the books GNOME Contacts and Evolution
// show, local and synchronised ones alike), read through libebook.
//
// Nothing is connected until start(): the service costs the program's start nothing. start() opens the
// registry of address books on the session bus, connects every enabled book and opens a live view on each;
// from then on every contact added, changed or removed in any book, and every book added, removed, enabled
// or disabled, is reported through changed().
//
// Threads: everything that talks to the service runs on a worker thread of the service's own, which runs a
// GLib main context of its own (pushed as that thread's default context, so the service's objects deliver
// their signals there). Qt's main loop is never blocked by a D-Bus round trip or a long enumeration, and the
// service does not depend on Qt's event dispatcher being GLib's. Loads run one after the other on that
// thread, in the order asked. The signals below are emitted on the worker thread; receivers choose their
// connection (queued for the main thread, direct to keep work off it).
//
// When no service answers (evolution-data-server not installed, no session bus), availability() reports it
// once and every load ends with an empty list and succeeded false.
class AddressBookService : public QObject
{
    Q_OBJECT
public:
    // A card's picture given as a link is read only when it names a regular file of at most this size inside
    // the folders the service keeps that book's pictures in; any other link reads as no picture.
    static constexpr qint64 kMaxPictureBytes = 16 * 1024 * 1024;

    explicit AddressBookService(QObject *parent = nullptr);
    // Stops the worker; a D-Bus call in flight is cancelled first.
    ~AddressBookService() override;

    // Starts the worker and connects; returns at once. Later calls do nothing.
    void start();
    bool isStarted() const;

    // Queues an enumeration of every book; returns at once. Loads queued before start() run after it.
    void load(quint64 generation);

signals:
    // Once, after start(): whether an address-book service answered, and why not.
    void availability(bool available, const QString &reason);
    // The end of each load().
    void loaded(const tarnel::AddressBookLoad &result);
    // A contact or a book changed.
    void changed();

private:
    class Worker;
    std::unique_ptr<Worker> m_worker;
};

} // namespace tarnel

Q_DECLARE_METATYPE(tarnel::AddressBookLoad)
