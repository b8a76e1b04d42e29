#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace tarnel::test {

class DemoSite;

// The people at the site's played extensions, moved by a script (scripts/demo-walk-calls.sh) through a local
// socket of the user's own: one command a line, one answer line each.
//   call EXT      EXT calls the demo user                           -> "ok" | "no such extension"
//   hangup EXT    EXT hangs up every call it has                    -> "ok" | "no such extension"
//   state EXT     the state of each of EXT's calls, or "none"       -> e.g. "StreamsRunning PausedByRemote"
class DemoSiteControl : public QObject
{
public:
    explicit DemoSiteControl(DemoSite &site);
    ~DemoSiteControl() override;

    // Listens at `path` (a socket only its owner may open); false when it cannot.
    bool listen(const QString &path);

private:
    QByteArray answer(const QByteArray &line);

    DemoSite &m_site;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace tarnel::test
