#include "directory/AddressBookService.h"

#include "foundation/LateLibraries.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

// GLib's headers name struct members "signals", which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libebook/libebook.h>
#pragma pop_macro("signals")

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel {

namespace {

const Logger kAddressBookServiceLog("AddressBookService");

constexpr qint64 kPictureCap = AddressBookService::kMaxPictureBytes;

// Connecting a book does not wait for its backend to come online (the value that means "no wait"; 0 would
// wait for ever, and a local book never reports online): a synchronised book is read from its local copy, and
// its live view reports what the next synchronisation changes.
constexpr guint32 kBookConnectNoWait = guint32(-1);

QString fromUtf8(const char *text) { return text ? QString::fromUtf8(text) : QString(); }

QString errorText(const GError *error) { return error ? fromUtf8(error->message) : QString(); }

QString attributeValue(EVCard *card, const char *name)
{
    EVCardAttribute *attribute = e_vcard_get_attribute(card, name);
    if (!attribute)
        return {};
    gchar *value = e_vcard_attribute_get_value(attribute);
    const QString text = fromUtf8(value);
    g_free(value);
    return text;
}

// A label a person reads, from the TYPE parameters of a TEL line as Evolution, GNOME Contacts and the usual
// vCard writers set them.
QString phoneLabel(EVCardAttribute *attribute)
{
    QSet<QString> types;
    for (GList *p = e_vcard_attribute_get_param(attribute, EVC_TYPE); p; p = p->next) {
        const QString value = fromUtf8(static_cast<const char *>(p->data)).toUpper();
        for (const QString &part : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
            types.insert(part.trimmed());
    }
    const bool work = types.contains(QStringLiteral("WORK"));
    const bool home = types.contains(QStringLiteral("HOME"));
    if (types.contains(QStringLiteral("FAX")))
        return work ? QStringLiteral("Work Fax") : home ? QStringLiteral("Home Fax") : QStringLiteral("Fax");
    static const std::pair<const char *, const char *> kinds[] = {
        {"CELL", "Mobile"},
        {"IPHONE", "iPhone"},
        {"PAGER", "Pager"},
        {"CAR", "Car"},
        {"X-EVOLUTION-ASSISTANT", "Assistant"},
        {"X-EVOLUTION-COMPANY", "Company"},
        {"X-EVOLUTION-CALLBACK", "Callback"},
        {"ISDN", "ISDN"},
        {"X-EVOLUTION-RADIO", "Radio"},
        {"X-EVOLUTION-TELEX", "Telex"},
        {"X-EVOLUTION-TTYTDD", "TTY"},
        {"MAIN", "Main"},
    };
    for (const auto &[type, label] : kinds)
        if (types.contains(QLatin1String(type)))
            return QLatin1String(label);
    if (work)
        return QStringLiteral("Work");
    if (home)
        return QStringLiteral("Home");
    if (types.contains(QStringLiteral("VOICE")) || types.contains(QStringLiteral("OTHER")))
        return QStringLiteral("Other");
    return {};
}

// Where the service keeps a book's pictures as files. A local book keeps them in "photos" beside its
// database, below the service's data folder ("system" for the built-in book, else the book's uid); a
// synchronised book keeps its copies in its cache folder, which the book reports itself. The service runs as
// the same user in the same session, so its data folder is ours.
QStringList pictureFolders(ESourceRegistry *registry, ESource *source, EClient *client, GCancellable *cancellable)
{
    QStringList folders;
    ESource *builtin = e_source_registry_ref_builtin_address_book(registry);
    const bool isBuiltin = builtin && e_source_equal(source, builtin);
    if (builtin)
        g_object_unref(builtin);
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!dataHome.isEmpty()) {
        const QString book = isBuiltin ? QStringLiteral("system") : fromUtf8(e_source_get_uid(source));
        if (!book.isEmpty() && Paths::safeFileName(book) == book)
            folders.append(dataHome + QStringLiteral("/evolution/addressbook/") + book + QStringLiteral("/photos"));
    }
    gchar *cacheDir = nullptr;
    if (e_client_get_backend_property_sync(client, CLIENT_BACKEND_PROPERTY_CACHE_DIR, &cacheDir, cancellable, nullptr)
        && cacheDir && *cacheDir)
        folders.append(QFile::decodeName(cacheDir));
    g_free(cacheDir);
    return folders;
}

// The bytes of a picture file the service keeps; empty for anything else. A card can name any path, and this
// runs on the only worker: a FIFO or a device would block it for ever (and the sign-out that joins it), a
// huge file would be held whole.
QByteArray pictureFile(const QString &path, const QStringList &folders)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        return {};
    // Compared as the file system resolves them (a folder may appear only after the book was opened), so a
    // link can lead neither in nor out.
    const bool inside = std::any_of(folders.begin(), folders.end(), [&resolved](const QString &folder) {
        const QString root = QFileInfo(folder).canonicalFilePath();
        return !root.isEmpty() && root != QLatin1String("/") && resolved.startsWith(root + QLatin1Char('/'));
    });
    if (!inside)
        return {};
    const QByteArray name = QFile::encodeName(resolved);
    struct stat before = {};
    if (::stat(name.constData(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size > kPictureCap)
        return {};
    // Not blocking, and checked again once open: the name may have been replaced in between.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray bytes;
    struct stat opened = {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == before.st_dev
        && opened.st_ino == before.st_ino && opened.st_size <= kPictureCap) {
        bytes.resize(qsizetype(opened.st_size));
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        bytes.truncate(done);
    }
    ::close(fd);
    return bytes;
}

QByteArray photoBytes(EContact *contact, const QStringList &folders)
{
    EContactPhoto *photo = static_cast<EContactPhoto *>(e_contact_get(contact, E_CONTACT_PHOTO));
    if (!photo)
        return {};
    QByteArray bytes;
    if (photo->type == E_CONTACT_PHOTO_TYPE_INLINED) {
        if (photo->data.inlined.length <= gsize(kPictureCap))
            bytes = QByteArray(reinterpret_cast<const char *>(photo->data.inlined.data),
                               qsizetype(photo->data.inlined.length));
    } else if (photo->data.uri) {
        // The books keep pictures as files of their own and refer to them by file URI.
        if (gchar *path = g_filename_from_uri(photo->data.uri, nullptr, nullptr)) {
            bytes = pictureFile(QFile::decodeName(path), folders);
            g_free(path);
        }
    }
    e_contact_photo_free(photo);
    return bytes;
}

LocalContact localContact(EContact *contact, const QString &bookUid, const QStringList &folders)
{
    LocalContact c;
    EVCard *card = E_VCARD(contact);
    c.identifier =
        bookUid + QLatin1Char('/') + fromUtf8(static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_UID)));
    c.givenName = fromUtf8(static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_GIVEN_NAME)));
    c.familyName = fromUtf8(static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_FAMILY_NAME)));
    c.fullName = fromUtf8(static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_FULL_NAME)));
    c.organization = fromUtf8(static_cast<const char *>(e_contact_get_const(contact, E_CONTACT_ORG)));
    // The phonetic names travel as the extension lines most address books write (and CardDAV keeps).
    c.phoneticGivenName = attributeValue(card, "X-PHONETIC-FIRST-NAME");
    c.phoneticFamilyName = attributeValue(card, "X-PHONETIC-LAST-NAME");
    for (GList *a = e_vcard_get_attributes(card); a; a = a->next) {
        auto *attribute = static_cast<EVCardAttribute *>(a->data);
        const char *name = e_vcard_attribute_get_name(attribute);
        if (!name)
            continue;
        if (g_ascii_strcasecmp(name, EVC_TEL) == 0) {
            gchar *value = e_vcard_attribute_get_value(attribute);
            c.phoneNumbers.append({phoneLabel(attribute), fromUtf8(value)});
            g_free(value);
        } else if (g_ascii_strcasecmp(name, EVC_EMAIL) == 0) {
            gchar *value = e_vcard_attribute_get_value(attribute);
            if (value && *value)
                c.emailAddresses.append(fromUtf8(value));
            g_free(value);
        }
    }
    c.picture = photoBytes(contact, folders);
    c.thumbnail = c.picture;
    return c;
}

// Every contact a book has.
const char *everyContactQuery()
{
    static const std::string query = [] {
        EBookQuery *q = e_book_query_any_field_contains("");
        gchar *text = e_book_query_to_string(q);
        std::string s(text ? text : "");
        g_free(text);
        e_book_query_unref(q);
        return s;
    }();
    return query.c_str();
}

} // namespace

class AddressBookService::Worker
{
public:
    explicit Worker(AddressBookService *owner) : m_owner(owner) {}

    ~Worker() { stop(); }

    void start()
    {
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        m_cancellable = g_cancellable_new();
        post([this] { connectService(); });
        for (quint64 generation : m_loadsBeforeStart)
            post([this, generation] { runLoad(generation); });
        m_loadsBeforeStart.clear();
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            closeBooks();
            if (m_registry) {
                g_signal_handlers_disconnect_by_data(m_registry, this);
                g_object_unref(m_registry);
                m_registry = nullptr;
            }
            g_main_context_pop_thread_default(m_context);
        });
    }

    bool isStarted() const { return m_context != nullptr; }

    void load(quint64 generation)
    {
        if (!isStarted()) {
            m_loadsBeforeStart.push_back(generation);
            return;
        }
        post([this, generation] { runLoad(generation); });
    }

    void stop()
    {
        if (!m_context)
            return;
        m_stopping = true;
        g_cancellable_cancel(m_cancellable);
        post([this] {
            m_quit = true;
            g_main_loop_quit(m_loop);
        });
        m_thread.join();
        if (m_changeReport) {
            g_source_destroy(m_changeReport);
            g_source_unref(m_changeReport);
            m_changeReport = nullptr;
        }
        if (m_drain) {
            g_source_destroy(m_drain);
            g_source_unref(m_drain);
            m_drain = nullptr;
        }
        // Jobs still queued behind the quit are dropped, never run.
        m_jobs.clear();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        g_object_unref(m_cancellable);
        m_context = nullptr;
    }

private:
    struct Book {
        QString uid;
        QStringList pictureFolders;
        EBookClient *client = nullptr;
        EBookClientView *view = nullptr;
    };

    // Jobs run one at a time, in order, from one idle source that drains the queue. The service's blocking
    // calls (and the unref of some of its objects) iterate this thread's context while they wait; GLib never
    // dispatches a source again from inside its own dispatch, so no job ever starts inside another.
    void post(std::function<void()> job)
    {
        std::lock_guard lock(m_jobsLock);
        m_jobs.push_back(std::move(job));
        if (m_drain)
            return;
        m_drain = g_idle_source_new();
        g_source_set_callback(
            m_drain, [](gpointer self) -> gboolean { return static_cast<Worker *>(self)->drain(); }, this, nullptr);
        g_source_attach(m_drain, m_context);
    }

    gboolean drain()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(m_jobsLock);
                if (m_jobs.empty() || m_quit) {
                    g_source_unref(m_drain);
                    m_drain = nullptr;
                    return G_SOURCE_REMOVE;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    // ---- on the worker thread

    void connectService()
    {
        // An address-book client that cannot be loaded is a desktop without address books to this program.
        if (QString why; !lateLibraryUsable(LateLibrary::AddressBook, &why)) {
            m_unavailableReason = why;
            emit m_owner->availability(false, m_unavailableReason);
            return;
        }
        GError *error = nullptr;
        m_registry = e_source_registry_new_sync(m_cancellable, &error);
        if (!m_registry) {
            m_unavailableReason = errorText(error);
            g_clear_error(&error);
            emit m_owner->availability(false, m_unavailableReason);
            return;
        }
        // On a bus where the service cannot be started the registry still comes up, only empty: a running
        // service always lists its built-in sources.
        GList *sources = e_source_registry_list_sources(m_registry, nullptr);
        const bool answered = sources != nullptr;
        g_list_free_full(sources, g_object_unref);
        if (!answered) {
            g_clear_object(&m_registry);
            m_unavailableReason = QStringLiteral("the address-book service lists no sources");
            emit m_owner->availability(false, m_unavailableReason);
            return;
        }
        for (const char *signal : {"source-added", "source-removed", "source-enabled", "source-disabled"})
            g_signal_connect(m_registry, signal, G_CALLBACK(&Worker::sourcesChanged), this);
        openBooks();
        emit m_owner->availability(true, {});
    }

    void openBooks()
    {
        GList *sources = e_source_registry_list_enabled(m_registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
        for (GList *s = sources; s && !m_stopping; s = s->next) {
            auto *source = static_cast<ESource *>(s->data);
            Book book;
            book.uid = fromUtf8(e_source_get_uid(source));
            GError *error = nullptr;
            EClient *client = e_book_client_connect_sync(source, kBookConnectNoWait, m_cancellable, &error);
            if (!client) {
                kAddressBookServiceLog.warn("cannot open address book {}: {}", book.uid, errorText(error));
                g_clear_error(&error);
                continue;
            }
            book.client = E_BOOK_CLIENT(client);
            book.pictureFolders = pictureFolders(m_registry, source, client, m_cancellable);
            if (e_book_client_get_view_sync(book.client, everyContactQuery(), &book.view, m_cancellable, &error)) {
                // Only what happens from now on: the loads read the contacts themselves.
                e_book_client_view_set_flags(book.view, E_BOOK_CLIENT_VIEW_FLAGS_NONE, nullptr);
                GSList fields = {const_cast<char *>(e_contact_field_name(E_CONTACT_UID)), nullptr};
                e_book_client_view_set_fields_of_interest(book.view, &fields, nullptr);
                for (const char *signal : {"objects-added", "objects-modified", "objects-removed"})
                    g_signal_connect(book.view, signal, G_CALLBACK(&Worker::contactsChanged), this);
                e_book_client_view_start(book.view, &error);
            }
            if (error) {
                kAddressBookServiceLog.warn("no live view of address book {}: {}", book.uid, errorText(error));
                g_clear_error(&error);
            }
            m_books.push_back(book);
        }
        g_list_free_full(sources, g_object_unref);
    }

    void closeBooks()
    {
        for (Book &book : m_books) {
            if (book.view) {
                g_signal_handlers_disconnect_by_data(book.view, this);
                e_book_client_view_stop(book.view, nullptr);
                g_object_unref(book.view);
            }
            g_object_unref(book.client);
        }
        m_books.clear();
    }

    void runLoad(quint64 generation)
    {
        AddressBookLoad result;
        result.generation = generation;
        if (!m_registry) {
            result.error = m_unavailableReason;
            result.noService = true;
            emit m_owner->loaded(result);
            return;
        }
        result.succeeded = true;
        for (const Book &book : m_books) {
            if (m_stopping)
                return;
            GSList *contacts = nullptr;
            GError *error = nullptr;
            if (!e_book_client_get_contacts_sync(book.client, everyContactQuery(), &contacts, m_cancellable, &error)) {
                result.succeeded = false;
                result.error = errorText(error);
                g_clear_error(&error);
            }
            for (GSList *c = contacts; c; c = c->next)
                result.contacts.append(localContact(E_CONTACT(c->data), book.uid, book.pictureFolders));
            g_slist_free_full(contacts, g_object_unref);
        }
        emit m_owner->loaded(result);
    }

    static void contactsChanged(EBookClientView *, gpointer, gpointer self)
    {
        static_cast<Worker *>(self)->reportChange();
    }

    // One edit can reach us as several signals (a card added, then modified as the book stamps it; a book's
    // view and its source), and an import as hundreds: a burst gives one report, so one reload.
    void reportChange()
    {
        if (m_changeReport || m_stopping)
            return;
        m_changeReport = g_timeout_source_new(kChangeBurstMs);
        g_source_set_callback(
            m_changeReport,
            [](gpointer self) -> gboolean {
                auto *worker = static_cast<Worker *>(self);
                g_source_unref(worker->m_changeReport);
                worker->m_changeReport = nullptr;
                if (!worker->m_stopping)
                    emit worker->m_owner->changed();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(m_changeReport, m_context);
    }

    // May come from inside a job (a blocking call iterates the context), so the books are opened again as a
    // job of its own.
    static void sourcesChanged(ESourceRegistry *, ESource *source, gpointer self)
    {
        if (!e_source_has_extension(source, E_SOURCE_EXTENSION_ADDRESS_BOOK))
            return;
        auto *worker = static_cast<Worker *>(self);
        worker->post([worker] {
            worker->closeBooks();
            worker->openBooks();
            worker->reportChange();
        });
    }

    AddressBookService *m_owner;
    GMainContext *m_context = nullptr;
    GMainLoop *m_loop = nullptr;
    GCancellable *m_cancellable = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stopping = false;
    std::vector<quint64> m_loadsBeforeStart;
    std::mutex m_jobsLock;
    std::deque<std::function<void()>> m_jobs;
    GSource *m_drain = nullptr;
    static constexpr guint kChangeBurstMs = 150;
    GSource *m_changeReport = nullptr; // worker thread only
    bool m_quit = false;               // worker thread only
    // Worker thread only.
    ESourceRegistry *m_registry = nullptr;
    QString m_unavailableReason;
    std::vector<Book> m_books;
};

AddressBookService::AddressBookService(QObject *parent) : QObject(parent), m_worker(std::make_unique<Worker>(this))
{
    qRegisterMetaType<tarnel::AddressBookLoad>();
}

AddressBookService::~AddressBookService() { m_worker->stop(); }

void AddressBookService::start()
{
    if (!m_worker->isStarted())
        m_worker->start();
}

bool AddressBookService::isStarted() const { return m_worker->isStarted(); }

void AddressBookService::load(quint64 generation) { m_worker->load(generation); }

} // namespace tarnel

// Compiled here, not with the library's other meta-object code, for the reason in CMakeLists.txt.
#include "moc_AddressBookService.cpp"
