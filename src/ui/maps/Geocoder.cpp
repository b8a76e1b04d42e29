/*
 * Turns place searches and reverse look-ups into GET requests to a Nominatim-style server and
 * their JSON answers into Placemark lists. search and reverseGeocode build a URL and hand it to
 * enqueue, which fails the request when no server is set, answers it from the URL-keyed memory, or
 * queues it after dropping any waiting request of the same kind. sendNext sends one request at a
 * time and starts the pace timer; finished parses the reply, remembers good answers, emits exactly
 * one signal, and moves the queue on. All of this runs on the object's own thread through queued
 * calls and signals.
 */
#include "ui/maps/Geocoder.h"

#include "foundation/Log.h"
#include "foundation/net/TlsTrust.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <cmath>

namespace tarnel::maps {

namespace {

const tarnel::Logger kGeocoderLog("NominatimGeocoder");

// Six fixed decimals give the same text for the same coordinate, so repeated questions build equal
// URLs and hit the answer memory.
QString geocoderCoordinateText(double value) { return QString::number(value, 'f', 6); }

QString geocoderFirstOf(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString value = object.value(QLatin1String(key)).toString();
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

std::optional<Placemark> geocoderPlacemark(const QJsonObject &object)
{
    bool latOk = false;
    bool lonOk = false;
    // Going through QVariant reads the coordinate both as a JSON string and as a JSON number.
    const double latitude = object.value(QLatin1String("lat")).toVariant().toDouble(&latOk);
    const double longitude = object.value(QLatin1String("lon")).toVariant().toDouble(&lonOk);
    // "nan", "inf" and numbers off the globe read as numbers too; the map cannot centre on such a place.
    if (!latOk || !lonOk || !std::isfinite(latitude) || !std::isfinite(longitude) || std::abs(latitude) > 90
        || std::abs(longitude) > 180)
        return std::nullopt;
    const QJsonObject address = object.value(QLatin1String("address")).toObject();
    Placemark p;
    p.coordinate = {latitude, longitude};
    p.subThoroughfare = geocoderFirstOf(address, {"house_number"});
    p.thoroughfare = geocoderFirstOf(address, {"road", "pedestrian", "footway", "street"});
    p.locality = geocoderFirstOf(address, {"city", "town", "village", "hamlet", "municipality"});
    p.subAdministrativeArea = geocoderFirstOf(address, {"county"});
    p.administrativeArea = geocoderFirstOf(address, {"state", "province", "region"});
    p.name = object.value(QLatin1String("name")).toString();
    // For example, house_number "12" and road "Main Street" give the name "12 Main Street";
    // without a road, the text before the first comma of display_name is used.
    if (p.name.isEmpty()) {
        // An address without a name of its own is known by its street, as a placemark of a house is.
        if (!p.thoroughfare.isEmpty())
            p.name =
                p.subThoroughfare.isEmpty() ? p.thoroughfare : p.subThoroughfare + QLatin1Char(' ') + p.thoroughfare;
        else
            p.name = object.value(QLatin1String("display_name")).toString().section(QLatin1Char(','), 0, 0).trimmed();
    }
    return p;
}

QUrl geocoderEndpoint(QUrl server, const QString &name)
{
    QString path = server.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    server.setPath(path + name);
    return server;
}

} // namespace

NominatimGeocoder::NominatimGeocoder(Options options, QObject *parent)
    : Geocoder(parent), m_options(std::move(options)), m_network(new QNetworkAccessManager(this))
{
    m_pace.setSingleShot(true);
    connect(&m_pace, &QTimer::timeout, this, &NominatimGeocoder::sendNext);
}

NominatimGeocoder::~NominatimGeocoder() = default;

bool NominatimGeocoder::isAvailable() const { return m_options.server.isValid() && !m_options.server.host().isEmpty(); }

quint64 NominatimGeocoder::search(const QString &text, const MapRegion &region)
{
    QUrl url = geocoderEndpoint(m_options.server, QStringLiteral("search"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("q"), text);
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("jsonv2"));
    query.addQueryItem(QStringLiteral("addressdetails"), QStringLiteral("1"));
    query.addQueryItem(QStringLiteral("limit"), QStringLiteral("10"));
    // The box is left, top, right, bottom: centre latitude 50 and longitude 10 with spans 2 and 4
    // give "8.000000,51.000000,12.000000,49.000000".
    if (region.latitudeSpan > 0 && region.longitudeSpan > 0) {
        const GeoCoordinate c = region.center;
        const QStringList box{geocoderCoordinateText(c.longitude - region.longitudeSpan / 2),
                              geocoderCoordinateText(c.latitude + region.latitudeSpan / 2),
                              geocoderCoordinateText(c.longitude + region.longitudeSpan / 2),
                              geocoderCoordinateText(c.latitude - region.latitudeSpan / 2)};
        query.addQueryItem(QStringLiteral("viewbox"), box.join(QLatin1Char(',')));
    }
    url.setQuery(query);
    return enqueue(Kind::Search, url);
}

quint64 NominatimGeocoder::reverseGeocode(const GeoCoordinate &coordinate)
{
    QUrl url = geocoderEndpoint(m_options.server, QStringLiteral("reverse"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("lat"), geocoderCoordinateText(coordinate.latitude));
    query.addQueryItem(QStringLiteral("lon"), geocoderCoordinateText(coordinate.longitude));
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("jsonv2"));
    query.addQueryItem(QStringLiteral("addressdetails"), QStringLiteral("1"));
    url.setQuery(query);
    return enqueue(Kind::Reverse, url);
}

quint64 NominatimGeocoder::enqueue(Kind kind, const QUrl &url)
{
    // The id is taken before any check, so even a request that fails at once has its own number.
    const Pending pending{m_nextId++, kind, url};
    if (!isAvailable()) {
        QMetaObject::invokeMethod(
            this, [this, id = pending.id] { emit requestFailed(id); }, Qt::QueuedConnection);
        return pending.id;
    }
    // A remembered answer is still delivered through the event loop, never from inside this call,
    // and it neither waits for the pace timer nor counts as a sent request.
    if (const auto known = m_answers.constFind(url); known != m_answers.cend()) {
        QMetaObject::invokeMethod(
            this, [this, pending, placemarks = *known] { answer(pending, placemarks); }, Qt::QueuedConnection);
        return pending.id;
    }
    // Only the latest question of a kind is worth asking.
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        // Only requests still waiting in the queue are superseded; the one in flight keeps its
        // answer, and each dropped one still gets its requestFailed.
        if (it->kind == kind) {
            QMetaObject::invokeMethod(
                this, [this, id = it->id] { emit requestFailed(id); }, Qt::QueuedConnection);
            it = m_queue.erase(it);
        } else {
            ++it;
        }
    }
    m_queue.push_back(pending);
    // When a request is in flight or the interval is running, finished or the timer's timeout
    // sends the queue on instead.
    if (!m_inFlight && !m_pace.isActive())
        QMetaObject::invokeMethod(this, &NominatimGeocoder::sendNext, Qt::QueuedConnection);
    return pending.id;
}

void NominatimGeocoder::sendNext()
{
    // sendNext is reached from the timer, from enqueue and from finished, so it checks again that
    // nothing is in flight, the interval has passed and something is waiting.
    if (m_inFlight || m_pace.isActive() || m_queue.empty())
        return;
    const Pending pending = m_queue.front();
    m_queue.pop_front();
    QNetworkRequest request(pending.url);
    request.setSslConfiguration(net::trustedSslConfiguration());
    request.setHeader(QNetworkRequest::UserAgentHeader, m_options.userAgent);
    // With no language set, the system's UI languages are sent as a comma-separated list.
    const QByteArray language = m_options.acceptLanguage.isEmpty()
        ? QLocale::system().uiLanguages().join(QLatin1Char(',')).toUtf8()
        : m_options.acceptLanguage;
    if (!language.isEmpty())
        request.setRawHeader("Accept-Language", language);
    // A server silent for 20 seconds ends the reply with an error, which fails only that request.
    request.setTransferTimeout(20000);
    m_inFlight = true;
    ++m_sent;
    // The interval is counted from this send, not from the answer, so two sends are at least
    // minimumIntervalMs apart.
    m_pace.start(m_options.minimumIntervalMs);
    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, pending] { finished(reply, pending); });
}

void NominatimGeocoder::finished(QNetworkReply *reply, const Pending &pending)
{
    reply->deleteLater();
    m_inFlight = false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    std::optional<QList<Placemark>> placemarks;
    // Status 0 (no HTTP answer) or anything but 200 counts as failure; failures are not
    // remembered, so the same question asked again goes to the server again.
    if (reply->error() == QNetworkReply::NoError && status == 200)
        placemarks = parseAnswer(reply->readAll());
    if (placemarks) {
        remember(pending.url, *placemarks);
        answer(pending, *placemarks);
    } else {
        kGeocoderLog.info("request failed: status {}, error {}", status, int(reply->error()));
        emit requestFailed(pending.id);
    }
    // When the answer took longer than the interval, the timer's timeout already found a request
    // in flight and did nothing, so the queue is moved on here.
    if (!m_pace.isActive())
        sendNext();
}

void NominatimGeocoder::answer(const Pending &pending, const QList<Placemark> &placemarks)
{
    if (pending.kind == Kind::Search)
        emit searchFinished(pending.id, placemarks);
    else
        emit reverseGeocodeFinished(pending.id, placemarks);
}

void NominatimGeocoder::remember(const QUrl &url, const QList<Placemark> &placemarks)
{
    if (m_answers.contains(url))
        return;
    // The memory drops the answer stored first, not the one used least: a hit never changes
    // m_answerOrder, so with a size of 200 the 201st new URL pushes out the first.
    if (m_answerOrder.size() >= m_options.answerCacheSize)
        m_answers.remove(m_answerOrder.takeFirst());
    m_answers.insert(url, placemarks);
    m_answerOrder.append(url);
}

std::optional<QList<Placemark>> NominatimGeocoder::parseAnswer(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    QList<Placemark> placemarks;
    // An array is a search answer; entries without a usable coordinate are dropped, so an array of
    // such entries gives an empty list rather than a failure.
    if (document.isArray()) {
        for (const QJsonValue &value : document.array()) {
            if (const auto p = geocoderPlacemark(value.toObject()))
                placemarks.append(*p);
        }
        return placemarks;
    }
    if (document.isObject()) {
        const QJsonObject object = document.object();
        // Reverse look-ups answer {"error": "Unable to geocode"} where there is no place.
        if (object.contains(QLatin1String("error")))
            return placemarks;
        if (const auto p = geocoderPlacemark(object)) {
            placemarks.append(*p);
            return placemarks;
        }
    }
    // Text that is not JSON, or an object that is neither an error nor a place, becomes a failure.
    return std::nullopt;
}

} // namespace tarnel::maps
