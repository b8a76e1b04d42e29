#pragma once

#include "ui/shell/SessionFactory.h"

#include <QObject>
#include <QString>

#include <thread>

namespace tarnel {

// Opens the session library (libtarnel_session.so, with the SIP stack behind it) without holding up the
// window: the loader maps its ~200 libraries on a thread of its own while the main thread paints and the user
// types, then the factory is looked up on the main thread. Opened once and never closed. Main thread.
class SessionLibrary : public QObject
{
    Q_OBJECT

public:
    // The environment variable that names the library instead (tests only).
    static inline const char kPathVariable[] = "TARNEL_SESSION_LIBRARY";

    // `path`: the library's file; defaultPath() when empty.
    explicit SessionLibrary(QString path = QString(), QObject *parent = nullptr);
    ~SessionLibrary() override;

    // The variable's path when set, else the library beside the program (the build tree), else in
    // ../lib/tarnel from the program (an installed program).
    static QString defaultPath();
    QString path() const { return m_path; }

    // Starts opening it; loaded() or failed() follows on the main thread, once. A second call does nothing.
    void load();
    bool isLoading() const { return m_worker.joinable() && !m_factory && m_error.isEmpty(); }
    SessionFactory *factory() const { return m_factory; }
    QString errorString() const { return m_error; }

signals:
    void loaded(tarnel::SessionFactory *factory);
    // `error` says what failed (the file, the loader's reason, or the missing entry point).
    void failed(const QString &error);

private:
    void finish(bool opened, const QString &loaderError);

    QString m_path;
    std::thread m_worker;
    SessionFactory *m_factory = nullptr;
    QString m_error;
};

} // namespace tarnel
