#include "ui/shell/SessionLibrary.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLibrary>
#include <QPointer>

namespace tarnel {

namespace {

const tarnel::Logger kSessionLibraryLog("SessionLibrary");

// Reading a picture opens every image plug-in that might read it, once in the process. Done here, before the
// library: opening a plug-in takes the dynamic loader's lock, which the library's loading holds for tens of
// milliseconds, and the window's first themed icons (read meanwhile) would wait that long for it.
void openImageReaders()
{
    static const QByteArray kOnePixelPng = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=");
    QByteArray bytes = kOnePixelPng;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.read();
}

} // namespace

SessionLibrary::SessionLibrary(QString path, QObject *parent)
    : QObject(parent), m_path(path.isEmpty() ? defaultPath() : std::move(path))
{}

SessionLibrary::~SessionLibrary()
{
    // The loader cannot be stopped halfway; a program that quits this early waits for it.
    if (m_worker.joinable())
        m_worker.join();
}

QString SessionLibrary::defaultPath()
{
    const QString named = qEnvironmentVariable(kPathVariable);
    if (!named.isEmpty())
        return named;
    const QString name = QStringLiteral(TARNEL_SESSION_LIBRARY_NAME);
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QString beside = programDir.filePath(name);
    if (QFileInfo::exists(beside))
        return beside;
    return QDir::cleanPath(programDir.filePath(QStringLiteral(TARNEL_INSTALLED_LIBRARY_DIR "/") + name));
}

void SessionLibrary::load()
{
    if (m_worker.joinable())
        return;
    kSessionLibraryLog.info("opening the session library {}", m_path);
    QPointer<SessionLibrary> self(this);
    const QString path = m_path;
    // The destructor joins this thread, so `self` outlives the queued call's check.
    m_worker = std::thread([self, path] {
        openImageReaders();
        QLibrary library(path);
        library.setLoadHints(QLibrary::PreventUnloadHint);
        const bool opened = library.load();
        const QString error = opened ? QString() : library.errorString();
        runInThreadOf(self.data(), [self, opened, error] {
            if (self)
                self->finish(opened, error);
        });
    });
}

void SessionLibrary::finish(bool opened, const QString &loaderError)
{
    if (opened) {
        // Loaded already: this only finds the entry point.
        QLibrary library(m_path);
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (auto entry = reinterpret_cast<SessionFactoryEntry>(library.resolve(kSessionFactoryEntry)))
            m_factory = entry();
        if (!m_factory)
            m_error = QStringLiteral("%1 has no %2").arg(m_path, QString::fromLatin1(kSessionFactoryEntry));
    } else {
        m_error = loaderError.isEmpty() ? QStringLiteral("cannot open %1").arg(m_path) : loaderError;
    }
    if (m_factory) {
        kSessionLibraryLog.info("session library open");
        emit loaded(m_factory);
    } else {
        kSessionLibraryLog.error("the session library cannot be opened: {}", m_error);
        emit failed(m_error);
    }
}

} // namespace tarnel
