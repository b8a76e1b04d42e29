#include "foundation/UserDefaults.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/TextNumbers.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace tarnel {
namespace {

const Logger kUserDefaultsLog("UserDefaults");

// On disk: {"format": 1, "values": {key: value}}. Strings, bools, integers and arrays are plain JSON; every
// other type is a one-key object naming its type, so plain JSON objects never occur and nothing is ambiguous.
constexpr int kFormat = 1;
const QLatin1String kReal("$real"), kData("$data"), kDict("$dict"), kDate("$date");

QJsonValue toJson(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort: return QJsonValue(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: return QJsonObject{{kReal, v.toDouble()}};
    case QMetaType::QByteArray: return QJsonObject{{kData, QString::fromLatin1(v.toByteArray().toBase64())}};
    case QMetaType::QDateTime: return QJsonObject{{kDate, v.toDateTime().toUTC().toString(Qt::ISODateWithMs)}};
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const QVariantMap m = v.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            o.insert(it.key(), toJson(it.value()));
        return QJsonObject{{kDict, o}};
    }
    case QMetaType::QVariantHash: {
        QJsonObject o;
        const QVariantHash m = v.toHash();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            o.insert(it.key(), toJson(it.value()));
        return QJsonObject{{kDict, o}};
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray a;
        for (const QVariant &e : v.toList())
            a.append(toJson(e));
        return a;
    }
    case QMetaType::QString: return v.toString();
    default:
        if (v.canConvert<QString>())
            return v.toString();
        return QJsonValue();
    }
}

bool fromJson(const QJsonValue &j, QVariant *out)
{
    switch (j.type()) {
    case QJsonValue::Bool: *out = j.toBool(); return true;
    case QJsonValue::Double: {
        const QVariant raw = j.toVariant();
        if (raw.typeId() != QMetaType::LongLong)
            return false; // plain numbers are always integers in our files
        *out = raw.toLongLong();
        return true;
    }
    case QJsonValue::String: *out = j.toString(); return true;
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &e : j.toArray()) {
            QVariant v;
            if (!fromJson(e, &v))
                return false;
            list.append(v);
        }
        *out = list;
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject o = j.toObject();
        if (o.size() != 1)
            return false;
        const QString tag = o.begin().key();
        const QJsonValue val = o.begin().value();
        if (tag == kReal && val.isDouble()) {
            *out = val.toDouble();
        } else if (tag == kData && val.isString()) {
            auto r = QByteArray::fromBase64Encoding(val.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            if (!r)
                return false;
            *out = *r;
        } else if (tag == kDate && val.isString()) {
            *out = QDateTime::fromString(val.toString(), Qt::ISODateWithMs);
        } else if (tag == kDict && val.isObject()) {
            QVariantMap m;
            const QJsonObject inner = val.toObject();
            for (auto it = inner.begin(); it != inner.end(); ++it) {
                QVariant v;
                if (!fromJson(it.value(), &v))
                    return false;
                m.insert(it.key(), v);
            }
            *out = m;
        } else {
            return false;
        }
        return true;
    }
    default: return false;
    }
}

QMap<QString, QJsonValue> toJsonValues(const QVariantMap &values)
{
    QMap<QString, QJsonValue> out;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        out.insert(out.cend(), it.key(), toJson(it.value()));
    return out;
}

QByteArray fileBytes(const QMap<QString, QJsonValue> &values)
{
    // In key order, each insertion lands at the end of the object.
    QJsonObject o;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        o.insert(it.key(), it.value());
    return QJsonDocument(QJsonObject{{"format", kFormat}, {"values", o}}).toJson(QJsonDocument::Indented);
}

bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: return true;
    default: return false;
    }
}

struct SharedDefaults {
    QMutex mutex;
    std::unique_ptr<UserDefaults> standard, account, secure;
};

SharedDefaults &sharedDefaults()
{
    static SharedDefaults s;
    return s;
}

UserDefaults &get(std::unique_ptr<UserDefaults> &slot, const QString &fileName, bool priv)
{
    QMutexLocker lock(&sharedDefaults().mutex);
    if (!slot)
        slot = std::make_unique<UserDefaults>(Paths::configDir() + QLatin1Char('/') + fileName, priv);
    return *slot;
}

} // namespace

const QString &UserDefaults::accountSuiteName()
{
    static const QString name = QStringLiteral("group.com.corvanta.inc.corvantaDesktop");
    return name;
}

const QString &UserDefaults::secureSuiteName()
{
    static const QString name = QStringLiteral("kqt.kpn.giwqzjifqfi.irs.jthznickgnv.n44");
    return name;
}

UserDefaults &UserDefaults::standard() { return get(sharedDefaults().standard, QStringLiteral("standard.json"), true); }
UserDefaults &UserDefaults::accountSuite() { return get(sharedDefaults().account, accountSuiteName() + ".json", true); }
UserDefaults &UserDefaults::secureSuite() { return get(sharedDefaults().secure, secureSuiteName() + ".json", true); }

void UserDefaults::resetSharedForTesting()
{
    QMutexLocker lock(&sharedDefaults().mutex);
    for (std::unique_ptr<UserDefaults> *slot :
         {&sharedDefaults().standard, &sharedDefaults().account, &sharedDefaults().secure}) {
        if (!*slot)
            continue;
        (*slot)->flush();
        // Deliberately leaked: a test may still hold a reference taken before the reset.
        (void)slot->release();
    }
}

// The process's one writer: a thread that writes each store when its time comes, and the exit paths that
// write whatever is still pending. Never destroyed, so stores going away during static destruction can
// still sign off.
class DefaultsWriter
{
public:
    using Clock = std::chrono::steady_clock;

    static DefaultsWriter &instance()
    {
        static DefaultsWriter *const writer = new DefaultsWriter;
        return *writer;
    }

    void add(UserDefaults *store)
    {
        std::lock_guard lock(m_mutex);
        m_stores.push_back(store);
    }

    // Forgets the store, after the write the thread may be doing of it.
    void remove(UserDefaults *store)
    {
        std::unique_lock lock(m_mutex);
        std::erase(m_stores, store);
        std::erase_if(m_queue, [store](const Entry &e) { return e.store == store; });
        m_writeDone.wait(lock, [this, store] { return m_current != store; });
    }

    void schedule(UserDefaults *store)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return; // the program is ending: the exit path or the store's destructor writes it
        if (!m_started)
            startLocked();
        const auto due = dueLocked(store);
        m_queue.push_back({store, due});
        if (due < m_plannedWake) {
            m_plannedWake = due;
            wake(0);
        }
    }

    bool flushAll()
    {
        std::lock_guard lock(m_mutex);
        bool ok = true;
        for (UserDefaults *store : m_stores)
            ok = store->writePending() && ok;
        return ok;
    }

    void setInterval(std::chrono::milliseconds interval)
    {
        std::lock_guard lock(m_mutex);
        m_interval = interval;
        for (Entry &e : m_queue)
            e.due = dueLocked(e.store);
        m_plannedWake = Clock::time_point::min();
        wake(0);
    }

private:
    struct Entry {
        UserDefaults *store;
        Clock::time_point due;
    };

    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

    // A quiet store's change waits a moment for the ones that usually come with it; after a write, the next
    // waits out the interval.
    Clock::time_point dueLocked(const UserDefaults *store) const
    {
        const auto soon = Clock::now() + m_interval / 20;
        return store->m_lastWrite == Clock::time_point() ? soon : std::max(soon, store->m_lastWrite + m_interval);
    }
    // The write end of the pipe the thread waits on: a 0 byte wakes it, any other byte is a signal number.
    static inline int s_wakeFd = -1;

    static void wake(unsigned char byte)
    {
        if (s_wakeFd >= 0)
            (void)!::write(s_wakeFd, &byte, 1); // a full pipe wakes the thread as well
    }

    // Only what is safe in a handler: one write to the pipe.
    static void onSignal(int sig)
    {
        const int saved = errno;
        wake((unsigned char)sig);
        errno = saved;
    }

    void startLocked()
    {
        m_started = true;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            m_readFd = fds[0];
            s_wakeFd = fds[1];
            // A signal somebody else handles or ignores stays theirs.
            for (int sig : kSignals) {
                struct sigaction old = {};
                if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
                    continue;
                struct sigaction sa = {};
                sa.sa_handler = &DefaultsWriter::onSignal;
                sa.sa_flags = SA_RESTART;
                sigemptyset(&sa.sa_mask);
                ::sigaction(sig, &sa, nullptr);
            }
        } else {
            kUserDefaultsLog.error("cannot make the settings writer's pipe: {}", strerror(errno));
        }
        std::atexit([] { instance().stopAtExit(); });
        m_thread = std::thread([this] { run(); });
        pthread_setname_np(m_thread.native_handle(), "settings-writer");
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopped) {
            const auto now = Clock::now();
            const auto next = std::min_element(m_queue.begin(), m_queue.end(),
                                               [](const Entry &a, const Entry &b) { return a.due < b.due; });
            if (next != m_queue.end() && next->due <= now) {
                UserDefaults *store = next->store;
                m_queue.erase(next);
                m_current = store;
                store->m_lastWrite = now;
                m_lastWrite = now;
                lock.unlock();
                store->m_queued = false; // a change from here on queues the store again
                store->writePending();   // a failed write is logged; the next change or flush tries again
                lock.lock();
                m_current = nullptr;
                m_writeDone.notify_all();
                continue;
            }
            int timeoutMs = -1;
            m_plannedWake = Clock::time_point::max();
            if (next != m_queue.end())
                m_plannedWake = next->due;
            else if (m_lastWrite + m_interval > now)
                // A store written a moment ago is usually changed again before its interval is out (the
                // connection-alive time, every second): waking then anyway lets that change go without a wake
                // of its own (it is due then, see schedule()). Left unchanged, it costs one wake for nothing.
                m_plannedWake = m_lastWrite + m_interval;
            if (m_plannedWake != Clock::time_point::max())
                timeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(m_plannedWake - now).count());
            if (m_readFd < 0) // no pipe to wake us: look again now and then
                timeoutMs = timeoutMs < 0 ? 100 : std::min(timeoutMs, 100);
            lock.unlock();
            pollfd p = {m_readFd, POLLIN, 0};
            const int sig = ::poll(&p, 1, timeoutMs) > 0 ? drainPipe() : 0;
            if (sig)
                endOnSignal(sig);
            lock.lock();
        }
    }

    // Empties the pipe; answers the last signal number in it, 0 when there was none.
    int drainPipe()
    {
        int sig = 0;
        unsigned char buf[64];
        ssize_t n;
        while (m_readFd >= 0 && (n = ::read(m_readFd, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i])
                    sig = buf[i];
        return sig;
    }

    static void restoreSignals()
    {
        for (int sig : kSignals) {
            struct sigaction current = {};
            if (::sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO)
                || current.sa_handler != &DefaultsWriter::onSignal)
                continue;
            struct sigaction sa = {};
            sa.sa_handler = SIG_DFL;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, nullptr);
        }
    }

    // The session ends: the pending values go to disk, then the signal does what it would have done.
    void endOnSignal(int sig)
    {
        flushAll();
        restoreSignals();
        ::kill(::getpid(), sig);
    }

    void stopAtExit()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        wake(0);
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id())
                m_thread.detach();
            else
                m_thread.join();
        }
        restoreSignals();
        const int sig = drainPipe(); // a signal that came while we stopped
        flushAll();
        if (sig)
            ::kill(::getpid(), sig);
    }

    std::mutex m_mutex;
    std::condition_variable m_writeDone;
    std::vector<UserDefaults *> m_stores;
    std::vector<Entry> m_queue;
    UserDefaults *m_current = nullptr; // being written by the thread
    Clock::time_point m_plannedWake = Clock::time_point::max();
    Clock::time_point m_lastWrite; // the thread's last write of any store
    std::chrono::milliseconds m_interval{1000};
    bool m_started = false;
    bool m_stopped = false;
    int m_readFd = -1;
    std::thread m_thread;
};

namespace {

// aboutToQuit: the event loop has ended; the values go to disk before the program tears down.
void writeSettingsAtQuit()
{
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { UserDefaults::flushAll(); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(writeSettingsAtQuit)

bool UserDefaults::flushAll() { return DefaultsWriter::instance().flushAll(); }

void UserDefaults::setWriteIntervalForTesting(std::chrono::milliseconds interval)
{
    DefaultsWriter::instance().setInterval(interval);
}

UserDefaults::UserDefaults(QString filePath, bool privateFile) : m_path(std::move(filePath)), m_private(privateFile)
{
    {
        QMutexLocker lock(&m_mutex);
        loadLocked();
    }
    DefaultsWriter::instance().add(this);
}

UserDefaults::~UserDefaults()
{
    DefaultsWriter::instance().remove(this);
    writePending();
}

void UserDefaults::loadLocked()
{
    QFile f(m_path);
    if (!f.exists())
        return;
    // A file an older version left readable by others is tightened when the store opens it.
    if (m_private)
        Paths::makePrivateFile(m_path);
    QString error;
    if (!f.open(QIODevice::ReadOnly)) {
        error = f.errorString();
    } else {
        const QByteArray bytes = f.readAll();
        f.close();
        if (decode(bytes, &m_values, &error)) {
            m_fileValues = toJsonValues(m_values);
            return;
        }
    }
    const QString aside = m_path + QStringLiteral(".corrupt");
    QFile::remove(aside);
    const bool moved = QFile::rename(m_path, aside);
    kUserDefaultsLog.error("cannot read settings file {}: {}; {} and starting empty", m_path, error,
                           moved ? QStringLiteral("kept it as ") + aside : QStringLiteral("could not move it aside"));
    m_values.clear();
}

QByteArray UserDefaults::encode(const QVariantMap &values) { return fileBytes(toJsonValues(values)); }

bool UserDefaults::decode(const QByteArray &json, QVariantMap *values, QString *error)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = pe.errorString();
        return false;
    }
    const QJsonObject root = doc.object();
    if (!doc.isObject() || root.value("format").toInt() != kFormat || !root.value("values").isObject()) {
        *error = QStringLiteral("not a settings file of a known format");
        return false;
    }
    QVariantMap out;
    const QJsonObject vals = root.value("values").toObject();
    for (auto it = vals.begin(); it != vals.end(); ++it) {
        QVariant v;
        if (!fromJson(it.value(), &v)) {
            *error = QStringLiteral("bad value under key \"%1\"").arg(it.key());
            return false;
        }
        out.insert(it.key(), v);
    }
    *values = std::move(out);
    return true;
}

bool UserDefaults::writePending()
{
    QMutexLocker file(&m_fileMutex);
    QHash<QString, QVariant> changes;
    quint64 generation;
    {
        QMutexLocker lock(&m_mutex);
        generation = m_generation;
        if (generation == m_savedGeneration)
            return true;
        changes.swap(m_changes);
    }
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value().isValid())
            m_fileValues.insert(it.key(), toJson(it.value()));
        else
            m_fileValues.remove(it.key());
    }
    if (!writeFile(fileBytes(m_fileValues)))
        return false;
    m_savedGeneration = generation;
    ++m_writes;
    return true;
}

bool UserDefaults::writeFile(const QByteArray &bytes)
{
    QSaveFile f(m_path);
    if (!f.open(QIODevice::WriteOnly)) {
        kUserDefaultsLog.error("cannot write settings file {}: {}", m_path, f.errorString());
        return false;
    }
    // The file is a new one each time, made 0666 less the umask unless told otherwise.
    if (m_private)
        f.setPermissions(Paths::kPrivateFilePermissions);
    f.write(bytes);
    if (!f.commit()) {
        kUserDefaultsLog.error("cannot write settings file {}: {}", m_path, f.errorString());
        return false;
    }
    return true;
}

bool UserDefaults::flush() { return writePending(); }

bool UserDefaults::hasUnsavedChanges() const
{
    QMutexLocker lock(&m_mutex);
    return m_generation != m_savedGeneration;
}

void UserDefaults::changedLocked(const QString &key, const QVariant &storedValue)
{
    m_changes.insert(key, storedValue);
    ++m_generation;
}

void UserDefaults::schedule()
{
    if (!m_queued.exchange(true))
        DefaultsWriter::instance().schedule(this);
}

QVariant UserDefaults::object(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

bool UserDefaults::has(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

QString UserDefaults::string(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

bool UserDefaults::boolValue(const QString &key) const
{
    const QVariant v = object(key);
    return isNumber(v) ? v.toDouble() != 0.0 : false;
}

qint64 UserDefaults::integer(const QString &key) const
{
    const QVariant v = object(key);
    if (!isNumber(v))
        return 0;
    return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float ? integerValueOfDouble(v.toDouble())
                                                                             : v.toLongLong();
}

double UserDefaults::real(const QString &key) const
{
    const QVariant v = object(key);
    return isNumber(v) ? v.toDouble() : 0.0;
}

QByteArray UserDefaults::data(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

QVariantList UserDefaults::array(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList();
}

QStringList UserDefaults::stringArray(const QString &key) const
{
    QStringList out;
    for (const QVariant &v : array(key)) {
        if (v.typeId() != QMetaType::QString)
            return {};
        out.append(v.toString());
    }
    return out;
}

QVariantMap UserDefaults::dictionary(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

QVariantMap UserDefaults::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_values;
}

namespace {

// The form a value is kept in: string lists become lists, hashes maps, every integer a 64-bit integer.
QVariant storedForm(const QVariant &value)
{
    if (value.typeId() == QMetaType::QStringList)
        return QVariant(value.toList());
    if (value.typeId() == QMetaType::QVariantHash) {
        QVariantMap m;
        const QVariantHash h = value.toHash();
        for (auto it = h.cbegin(); it != h.cend(); ++it)
            m.insert(it.key(), it.value());
        return m;
    }
    if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::UInt || value.typeId() == QMetaType::Long
        || value.typeId() == QMetaType::ULongLong)
        return value.toLongLong();
    return value;
}

bool isRemoval(const QVariant &value) { return !value.isValid() || value.typeId() == QMetaType::Nullptr; }

} // namespace

bool UserDefaults::setObject(const QString &key, const QVariant &value)
{
    if (isRemoval(value))
        return remove(key);
    const QVariant stored = storedForm(value);
    {
        QMutexLocker lock(&m_mutex);
        m_values.insert(key, stored);
        changedLocked(key, stored);
    }
    schedule();
    return true;
}

bool UserDefaults::setObjects(const QVariantMap &values)
{
    {
        // One hand-off to the writer: no file ever holds half of these.
        QMutexLocker lock(&m_mutex);
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (isRemoval(it.value())) {
                m_values.remove(it.key());
                changedLocked(it.key(), QVariant());
            } else {
                const QVariant stored = storedForm(it.value());
                m_values.insert(it.key(), stored);
                changedLocked(it.key(), stored);
            }
        }
        ++m_generation; // written even when empty, as a setter always writes
    }
    schedule();
    return true;
}

bool UserDefaults::remove(const QString &key)
{
    bool removed;
    {
        QMutexLocker lock(&m_mutex);
        removed = m_values.remove(key) > 0;
        if (removed)
            changedLocked(key, QVariant());
    }
    if (!removed) {
        // Nothing changed: no write, unless there is no file yet.
        if (QFile::exists(m_path))
            return true;
        QMutexLocker lock(&m_mutex);
        ++m_generation;
    }
    schedule();
    return true;
}

bool UserDefaults::remove(const QStringList &keys)
{
    {
        QMutexLocker lock(&m_mutex);
        for (const QString &k : keys)
            if (m_values.remove(k) > 0)
                changedLocked(k, QVariant());
        ++m_generation;
    }
    schedule();
    return true;
}

} // namespace tarnel
