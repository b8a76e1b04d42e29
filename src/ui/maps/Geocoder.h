#pragma once

#include "ui/maps/MapViewport.h"
#include "ui/maps/Placemark.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <deque>

class QNetworkAccessManager;
class QNetworkReply;

namespace tarnel::maps {

// Place search and reverse geocoding. Each call returns a request number; its answer comes once, later,
// through the matching signal (never from inside the call). Main thread.
class Geocoder : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // False when there is no service to ask (no server set): every request then fails at once.
    virtual bool isAvailable() const = 0;
    // Places matching the text, those in the region first.
    virtual quint64 search(const QString &text, const MapRegion &region) = 0;
    // Places at the coordinate, nearest first; an empty list when there is none (open water).
    virtual quint64 reverseGeocode(const GeoCoordinate &coordinate) = 0;

signals:
    void searchFinished(quint64 request, const QList<tarnel::maps::Placemark> &placemarks);
    void reverseGeocodeFinished(quint64 request, const QList<tarnel::maps::Placemark> &placemarks);
    // The request failed (no service, network, a server error, an unreadable answer). A superseded request
    // fails too, so every request gets one answer.
    void requestFailed(quint64 request);
};

// A client of a Nominatim-style server (/search and /reverse, "jsonv2" answers), used as the public service's
// usage policy asks: the program names itself in User-Agent, sends at most one request per interval (one
// second), queues the rest, and answers a question it has asked before from its memory. A new search
// supersedes a search still waiting in the queue, and a new reverse look-up one still waiting, so typing and
// clicking never pile requests up.
class NominatimGeocoder : public Geocoder
{
    Q_OBJECT
public:
    struct Options {
        QUrl server; // empty: no service
        QByteArray userAgent;
        QByteArray acceptLanguage; // empty: the system's languages
        int minimumIntervalMs = 1000;
        int answerCacheSize = 200;
    };
    explicit NominatimGeocoder(Options options, QObject *parent = nullptr);
    ~NominatimGeocoder() override;

    bool isAvailable() const override;
    quint64 search(const QString &text, const MapRegion &region) override;
    quint64 reverseGeocode(const GeoCoordinate &coordinate) override;

    // How many requests went to the server (tests and benchmarks).
    int requestsSent() const { return m_sent; }

    // The answer body of /search or /reverse as places; nullopt for a body that is not such an answer.
    static std::optional<QList<Placemark>> parseAnswer(const QByteArray &body);

private:
    enum class Kind { Search, Reverse };
    struct Pending {
        quint64 id;
        Kind kind;
        QUrl url;
    };
    quint64 enqueue(Kind kind, const QUrl &url);
    void sendNext();
    void finished(QNetworkReply *reply, const Pending &pending);
    void answer(const Pending &pending, const QList<Placemark> &placemarks);
    void remember(const QUrl &url, const QList<Placemark> &placemarks);

    Options m_options;
    QNetworkAccessManager *m_network;
    std::deque<Pending> m_queue;
    bool m_inFlight = false;
    QTimer m_pace;
    quint64 m_nextId = 1;
    int m_sent = 0;
    QHash<QUrl, QList<Placemark>> m_answers;
    QList<QUrl> m_answerOrder;
};

} // namespace tarnel::maps
