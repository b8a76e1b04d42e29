#include "account/StoredSecrets.h"
#include "calling/CodecManagerChoiceSink.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnel"));
    QApplication::setOrganizationName(QStringLiteral("Corvanta"));

    static const tarnel::Logger log("AppDelegate");
    log.info("starting");
    // The keychain is asked here, once, before anything can open a stored password or the token: its jobs
    // answer through the event loop, which this waits on, and every later open only reads the answer.
    tarnel::prepareStoredSecrets();
    // The sign-in hands the platform's codec choice to the calling engine's store.
    tarnel::CodecManagerChoiceSink::install();

    QMainWindow window;
    window.setWindowTitle(tarnel::localizedString(QStringLiteral("app.name")));
    window.resize(1024, 700);
    window.show();
    return app.exec();
}
