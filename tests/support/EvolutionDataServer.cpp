/*
 * Starts a private D-Bus session whose HOME and XDG folders lie in a temporary folder, points this
 * process's session bus and data folder at it, and opens the built-in address book through
 * libebook. shared() builds one instance on first call and keeps it, or answers null when a step
 * failed, with the reason left in g_startError. The contact methods wrap libebook's synchronous
 * calls, free the GLib objects they made, and record errors in lastError through Private::fail.
 * The destructor releases the client and registry, then closes the bus shell's input so the bus
 * ends.
 */
#include "support/EvolutionDataServer.h"

#include "support/PeerProcesses.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

// GLib's headers name struct members "signals", which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libebook/libebook.h>
#pragma pop_macro("signals")

namespace tarnel::test {

namespace {

// installed() answers true only when both daemons are executable at these paths.
const char *const kEdsDaemons[] = {"/usr/libexec/evolution-source-registry",
                                   "/usr/libexec/evolution-addressbook-factory"};

// Set by the constructor at its first failing step, after which it returns; shared() reads it to
// decide whether to keep the instance.
QString g_startError;

// Takes the error over and clears it; a null error gives "unknown error".
QString errorText(GError *error)
{
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
    g_clear_error(&error);
    return text;
}

const char *everyContact()
{
    // Built once: a query for any field containing the empty string, turned into the text form the
    // uid lookup takes.
    static const QByteArray query = [] {
        EBookQuery *q = e_book_query_any_field_contains("");
        gchar *text = e_book_query_to_string(q);
        QByteArray bytes(text);
        g_free(text);
        e_book_query_unref(q);
        return bytes;
    }();
    return query.constData();
}

} // namespace

class EvolutionDataServer::Private
{
public:
    QTemporaryDir dir;
    QProcess bus;
    // Zero when the bus never started; the destructor only closes the bus when it is set.
    qint64 busPid = 0;
    ESourceRegistry *registry = nullptr;
    EBookClient *client = nullptr;
    QString bookUid;
    QString lastError;

    // Answers false so a method can end with `ok || d->fail(error)`.
    bool fail(GError *error)
    {
        lastError = errorText(error);
        return false;
    }
};

bool EvolutionDataServer::installed()
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty())
        return false;
    for (const char *daemon : kEdsDaemons)
        if (!QFileInfo(QString::fromLatin1(daemon)).isExecutable())
            return false;
    return true;
}

QString EvolutionDataServer::startError() { return g_startError; }

EvolutionDataServer *EvolutionDataServer::shared()
{
    // A static local runs the constructor once; when it fails the half-made instance is deleted
    // and every later call answers null with no new try.
    static EvolutionDataServer *server = [] {
        auto *s = new EvolutionDataServer();
        if (!g_startError.isEmpty()) {
            delete s;
            return static_cast<EvolutionDataServer *>(nullptr);
        }
        return s;
    }();
    return server;
}

EvolutionDataServer::EvolutionDataServer() : d(std::make_unique<Private>())
{
    if (!installed()) {
        g_startError = QStringLiteral("evolution-data-server or dbus-run-session is not installed");
        return;
    }
    const QString root = d->dir.path();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME is the temporary folder itself; each XDG folder is a subfolder of it.
    for (const auto &[name, sub] : {std::pair{"HOME", ""},
                                    {"XDG_CONFIG_HOME", "/config"},
                                    {"XDG_DATA_HOME", "/data"},
                                    {"XDG_CACHE_HOME", "/cache"},
                                    {"XDG_RUNTIME_DIR", "/runtime"}}) {
        const QString path = root + QLatin1String(sub);
        QDir().mkpath(path);
        // Owner-only permissions, which a runtime folder given as XDG_RUNTIME_DIR is expected to
        // have.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QLatin1String(name), path);
    }
    // No desktop session: settings stay in memory, and nothing reaches for a display.
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Removed so nothing the bus starts inherits the desktop's display or session bus.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    d->bus.setProcessEnvironment(env);
    // The shell prints the bus's address and then lives as long as its input is open, which is as long as
    // this program.
    d->busPid = PeerProcesses::start(d->bus, QStringLiteral("dbus-run-session"),
                                     {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                                      QStringLiteral("echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null")});
    // waitForReadyRead waits for the line the shell's echo prints.
    if (!d->busPid || !d->bus.waitForReadyRead(tarnel::test::kStateWaitMs)) {
        g_startError = QStringLiteral("dbus-run-session did not start: ") + d->bus.errorString();
        return;
    }
    const QByteArray address = d->bus.readLine().trimmed();
    if (address.isEmpty()) {
        g_startError = QStringLiteral("dbus-run-session printed no bus address");
        return;
    }
    // Set in this process only after the bus is up and before the registry is made, so libebook's
    // session connection goes to the private bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    // The same data folder the daemons were given, so paths the service stores for pictures
    // resolve here too.
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));

    GError *error = nullptr;
    d->registry = e_source_registry_new_sync(nullptr, &error);
    if (!d->registry) {
        g_startError = QStringLiteral("no source registry: ") + errorText(error);
        return;
    }
    ESource *source = e_source_registry_ref_builtin_address_book(d->registry);
    d->bookUid = QString::fromUtf8(e_source_get_uid(source));
    EClient *client = e_book_client_connect_sync(source, guint32(-1), nullptr, &error);
    // This reference to the source is released whether or not the connection succeeded.
    g_object_unref(source);
    if (!client) {
        g_startError = QStringLiteral("cannot open the built-in address book: ") + errorText(error);
        return;
    }
    d->client = E_BOOK_CLIENT(client);
}

EvolutionDataServer::~EvolutionDataServer()
{
    // Released in the reverse order of creation: the client before the registry it came from.
    if (d->client)
        g_object_unref(d->client);
    if (d->registry)
        g_object_unref(d->registry);
    if (d->busPid) {
        // Closing input ends `cat`, so the shell exits and dbus-run-session ends the bus with it.
        d->bus.closeWriteChannel();
        // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
        d->bus.waitForFinished(5000);
        PeerProcesses::forgetGroup(d->busPid);
    }
}

QString EvolutionDataServer::bookUid() const { return d->bookUid; }

QString EvolutionDataServer::pictureFolder() const
{
    // Inside the data folder given to the daemons as XDG_DATA_HOME.
    const QString folder = d->dir.path() + QStringLiteral("/data/evolution/addressbook/system/photos");
    QDir().mkpath(folder);
    return folder;
}

QString EvolutionDataServer::lastError() const { return d->lastError; }

QString EvolutionDataServer::addContact(const QString &vcard)
{
    EContact *contact = e_contact_new_from_vcard(vcard.toUtf8().constData());
    gchar *uid = nullptr;
    GError *error = nullptr;
    const bool ok =
        e_book_client_add_contact_sync(d->client, contact, E_BOOK_OPERATION_FLAG_NONE, &uid, nullptr, &error);
    g_object_unref(contact);
    if (!ok)
        return d->fail(error), QString();
    const QString added = QString::fromUtf8(uid);
    g_free(uid);
    return added;
}

bool EvolutionDataServer::addContacts(const QStringList &vcards)
{
    GSList *contacts = nullptr;
    for (const QString &vcard : vcards)
        contacts = g_slist_prepend(contacts, e_contact_new_from_vcard(vcard.toUtf8().constData()));
    contacts = g_slist_reverse(contacts);
    GError *error = nullptr;
    GSList *uids = nullptr;
    const bool ok =
        e_book_client_add_contacts_sync(d->client, contacts, E_BOOK_OPERATION_FLAG_NONE, &uids, nullptr, &error);
    g_slist_free_full(contacts, g_object_unref);
    // The UIDs the service assigned are not used; they are freed along with the contacts.
    g_slist_free_full(uids, g_free);
    return ok || d->fail(error);
}

bool EvolutionDataServer::modifyContact(const QString &vcard)
{
    EContact *contact = e_contact_new_from_vcard(vcard.toUtf8().constData());
    GError *error = nullptr;
    const bool ok = e_book_client_modify_contact_sync(d->client, contact, E_BOOK_OPERATION_FLAG_NONE, nullptr, &error);
    g_object_unref(contact);
    return ok || d->fail(error);
}

bool EvolutionDataServer::removeContact(const QString &uid)
{
    GError *error = nullptr;
    return e_book_client_remove_contact_by_uid_sync(d->client, uid.toUtf8().constData(), E_BOOK_OPERATION_FLAG_NONE,
                                                    nullptr, &error)
        || d->fail(error);
}

bool EvolutionDataServer::removeAllContacts()
{
    GSList *uids = nullptr;
    GError *error = nullptr;
    // Fetches every UID first and removes them all in one request.
    if (!e_book_client_get_contacts_uids_sync(d->client, everyContact(), &uids, nullptr, &error))
        return d->fail(error);
    bool ok = true;
    // An empty book skips the remove call and counts as success.
    if (uids)
        ok = e_book_client_remove_contacts_sync(d->client, uids, E_BOOK_OPERATION_FLAG_NONE, nullptr, &error);
    g_slist_free_full(uids, g_free);
    return ok || d->fail(error);
}

} // namespace tarnel::test
