#include "ui/session/ProgramScreens.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/maps/Geocoder.h"
#include "ui/maps/MapServices.h"
#include "ui/maps/MapSnapshotter.h"
#include "ui/maps/MapTileCache.h"
#include "ui/maps/PositionProvider.h"

#include <QCoreApplication>
#include <QDir>

namespace {

// The screens' tests make screens through the shared registry as the program does, from the program's own
// list: filled as the test main makes its application, before any test runs (and after every static of the
// screens is initialised).
void registerProgramScreensForTests() { tarnel::registerProgramScreens(tarnel::ScreenRegistry::shared()); }

// Map screens made through the registry never reach a real tile or geocoding server, nor the desktop's
// location service: their tiles come from a loopback port where nothing listens (the map shows its offline
// face), there is no geocoder and no position. Tests that need more hand their screens services of their own.
void installOfflineMapServicesForTests()
{
    using namespace tarnel::maps;
    QObject *app = QCoreApplication::instance();
    auto *tiles = new MapTileCache(
        {QStringLiteral("https://127.0.0.1:9/{z}/{x}/{y}.png"),
         QDir::tempPath() + QStringLiteral("/tarnel-test-tiles-%1").arg(QCoreApplication::applicationPid()),
         QByteArrayLiteral("Tarnel tests")},
        app);
    auto *geocoder = new NominatimGeocoder({QUrl(), QByteArrayLiteral("Tarnel tests"), {}, 0}, app);
    MapServices::setShared({tiles, geocoder, nullptr, [] { return std::unique_ptr<PositionProvider>(); }});
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(registerProgramScreensForTests)
Q_COREAPP_STARTUP_FUNCTION(installOfflineMapServicesForTests)
