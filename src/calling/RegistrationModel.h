#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace tarnel {

class CallManager;

// The SIP account's registration and the voicemail count its server reports, as the screens see them: Qt
// properties and signals over the calling engine's announcements, so no screen names a SIP library type.
// A call manager keeps one over its own engine (CallManager::registrationModel()). Main thread only.
class RegistrationModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(tarnel::RegistrationModel::State state READ stateOrNone NOTIFY registrationChanged)
    Q_PROPERTY(bool stateKnown READ stateKnown NOTIFY registrationChanged)
    Q_PROPERTY(QString serverHost READ serverHostOrEmpty NOTIFY registrationChanged)
    Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY registrationChanged)
    Q_PROPERTY(qint64 voicemailCount READ voicemailCount NOTIFY voicemailCountChanged)

public:
    // The SIP library's registration states, value for value; RegistrationStateConversions.h converts both ways.
    enum class State { None = 0, Progress = 1, Ok = 2, Cleared = 3, Failed = 4 };
    Q_ENUM(State)

    // manager: the engine whose announcements the model follows; none: it only shows what it is given.
    explicit RegistrationModel(CallManager *manager, QObject *parent = nullptr);
    ~RegistrationModel() override;

    // The state of the last announcement; none before the first, or when it carried none.
    std::optional<State> state() const { return m_state; }
    State stateOrNone() const { return m_state.value_or(State::None); }
    bool stateKnown() const { return m_state.has_value(); }
    // The host of the server the account registers at; none when the announcement had no account.
    std::optional<QString> serverHost() const { return m_serverHost; }
    QString serverHostOrEmpty() const { return m_serverHost.value_or(QString()); }
    bool hasAccount() const { return m_serverHost.has_value(); }
    // The count of new voicemails of the server's last message summary; -1 before the first.
    qint64 voicemailCount() const { return m_voicemailCount; }

    // What the engine announced: a registration change, a "message-summary" body. The model calls these
    // itself on its engine's announcements.
    void registrationDidChange(std::optional<State> state, std::optional<QString> serverHost);
    void messageSummaryReceived(const QString &body);

    // The voicemail count of a "message-summary" body ("Voice-Message: 2/5 (0/0)" gives 2); none when the
    // body has no such line or the count is not a number.
    static std::optional<qint64> parseMessageSummary(const QString &body);

signals:
    // Every registration announcement, also one that repeats the state.
    void registrationChanged();
    // Every summary with a count, also an unchanged one: the server's word is the current count.
    void voicemailCountChanged(qint64 count);

private:
    QPointer<CallManager> m_manager;
    std::optional<State> m_state;
    std::optional<QString> m_serverHost;
    qint64 m_voicemailCount = -1;
};

} // namespace tarnel
