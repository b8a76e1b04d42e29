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

    QMainWindow window;
    window.setWindowTitle(tarnel::localizedString(QStringLiteral("app.name")));
    window.resize(1024, 700);
    window.show();
    return app.exec();
}
