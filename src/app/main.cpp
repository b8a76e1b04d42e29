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
    // The sign-in hands the platform's codec choice to the calling engine's store.
    tarnel::CodecManagerChoiceSink::install();

    QMainWindow window;
    window.setWindowTitle(tarnel::localizedString(QStringLiteral("app.name")));
    window.resize(1024, 700);
    window.show();
    return app.exec();
}
