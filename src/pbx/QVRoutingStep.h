#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnel {

// One step of a status's routing: ring devices, hand the call to voicemail, or hang up. A new step has
// every field at zero, false or absent.
//
// Read from a step entry {"step": 2, "step_type": "dial", "parameter": "20,1,0,0,1,,555;556,,{SELFEXT}"},
// whose comma-separated parameter holds the settings by position. A dial step:
//   0 ring time   1 music instead of the ring tone ("1")   2 call screening ("1")   4 mobile ("1")
//   6 other numbers joined by ";"   8 devices joined by ";" ("{SELFEXT}" or the user's extension rings the
//   desk and soft phones)   11 the Sfb account ("1"; only read when there are 12 fields or more)
// A voicemail step: 1 the greeting, "u" unavailable or "b" busy. Positions a short parameter lacks read as
// empty.
class QVRoutingStep
{
public:
    enum Type : unsigned { Dial = 0, Voicemail = 1, Hangup = 2 };
    enum GreetingType : unsigned { OtherGreeting = 0, UnavailableGreeting = 1, BusyGreeting = 2 };

    // One step entry; `extension` is the user's own (the form reply's "userNumber"."extension").
    static QVRoutingStep fromJson(const QJsonObject &json, const QString &extension);
    // A routing: the step entries in order (elements that are no objects skipped), then sorted by index.
    // Steps of the same index keep their reply order.
    static QList<QVRoutingStep> routingFromJson(const QJsonValue &steps, const QString &extension);

    qint64 index() const { return m_index; }
    unsigned type() const { return m_type; }
    void setType(unsigned v) { m_type = v; }
    qint64 dialRingTime() const { return m_dialRingTime; }
    bool dialCallScreening() const { return m_dialCallScreening; }
    bool maskRintoneWithMusic() const { return m_maskRintoneWithMusic; }
    bool dialMobile() const { return m_dialMobile; }
    bool dialDeskAndSoft() const { return m_dialDeskAndSoft; }
    bool dialSfbAccount() const { return m_dialSfbAccount; }
    // Absent when the step names no other number.
    std::optional<QStringList> dialOtherNum() const
    {
        return m_hasDialOtherNum ? std::optional<QStringList>(m_dialOtherNum) : std::nullopt;
    }
    void setDialOtherNum(const std::optional<QStringList> &v)
    {
        m_hasDialOtherNum = v.has_value();
        m_dialOtherNum = v.value_or(QStringList());
    }
    unsigned vmGreetingType() const { return m_vmGreetingType; }

private:
    qint64 m_index = 0;
    unsigned m_type = Dial;
    qint64 m_dialRingTime = 0;
    bool m_dialCallScreening = false;
    bool m_maskRintoneWithMusic = false;
    bool m_dialMobile = false;
    bool m_dialDeskAndSoft = false;
    bool m_dialSfbAccount = false;
    // A flag beside the list rather than an optional list: GCC's uninitialised-value check misreads an
    // optional list that the routing's sort moves.
    bool m_hasDialOtherNum = false;
    QStringList m_dialOtherNum;
    unsigned m_vmGreetingType = OtherGreeting;
};

} // namespace tarnel
