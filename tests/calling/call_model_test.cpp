// The screens' mirrors of the SIP library's call and registration enumerations and the conversions between them.
#include "calling/CallStateConversions.h"
#include "calling/RegistrationStateConversions.h"
#include "helpers/CallingTestKit.h"

#include <QMetaEnum>

#include <linphone/misc.h>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// Tests the screens' mirror enumerations for call state, call direction and registration state
// against the SIP library's enumerations. Each test walks a table of rows and checks, per row, the
// conversion in both directions, that both enumerations hold the same integer, the Qt meta-enum
// key for that integer, and the library's own text for the state. Before the loop, each meta-enum
// key count is checked against its table's length, so a mirror key added without a row fails at
// once. The last test checks a model built with two null pointers.
struct CallStateRow {
    linphone::Call::State sip;
    CallModel::State mirror;
    int value;
    const char *name;
    const char *libraryName = nullptr; // the library's own text, when it is spelt otherwise
};

// Rows run 0 to 21 in integer order, 22 in all. Only Referred sets libraryName, so the library
// text expected for it is "LinphoneCallRefered".
const CallStateRow kCallStateTable[] = {
    {linphone::Call::State::Idle, CallModel::State::Idle, 0, "Idle"},
    {linphone::Call::State::IncomingReceived, CallModel::State::IncomingReceived, 1, "IncomingReceived"},
    {linphone::Call::State::PushIncomingReceived, CallModel::State::PushIncomingReceived, 2, "PushIncomingReceived"},
    {linphone::Call::State::OutgoingInit, CallModel::State::OutgoingInit, 3, "OutgoingInit"},
    {linphone::Call::State::OutgoingProgress, CallModel::State::OutgoingProgress, 4, "OutgoingProgress"},
    {linphone::Call::State::OutgoingRinging, CallModel::State::OutgoingRinging, 5, "OutgoingRinging"},
    {linphone::Call::State::OutgoingEarlyMedia, CallModel::State::OutgoingEarlyMedia, 6, "OutgoingEarlyMedia"},
    {linphone::Call::State::Connected, CallModel::State::Connected, 7, "Connected"},
    {linphone::Call::State::StreamsRunning, CallModel::State::StreamsRunning, 8, "StreamsRunning"},
    {linphone::Call::State::Pausing, CallModel::State::Pausing, 9, "Pausing"},
    {linphone::Call::State::Paused, CallModel::State::Paused, 10, "Paused"},
    {linphone::Call::State::Resuming, CallModel::State::Resuming, 11, "Resuming"},
    {linphone::Call::State::Referred, CallModel::State::Referred, 12, "Referred", "Refered"},
    {linphone::Call::State::Error, CallModel::State::Error, 13, "Error"},
    {linphone::Call::State::End, CallModel::State::End, 14, "End"},
    {linphone::Call::State::PausedByRemote, CallModel::State::PausedByRemote, 15, "PausedByRemote"},
    {linphone::Call::State::UpdatedByRemote, CallModel::State::UpdatedByRemote, 16, "UpdatedByRemote"},
    {linphone::Call::State::IncomingEarlyMedia, CallModel::State::IncomingEarlyMedia, 17, "IncomingEarlyMedia"},
    {linphone::Call::State::Updating, CallModel::State::Updating, 18, "Updating"},
    {linphone::Call::State::Released, CallModel::State::Released, 19, "Released"},
    {linphone::Call::State::EarlyUpdatedByRemote, CallModel::State::EarlyUpdatedByRemote, 20, "EarlyUpdatedByRemote"},
    {linphone::Call::State::EarlyUpdating, CallModel::State::EarlyUpdating, 21, "EarlyUpdating"},
};

} // namespace

TEST(CallModelEnums, EveryCallStateConvertsBothWaysToItsNamesake)
{
    const QMetaEnum meta = QMetaEnum::fromType<CallModel::State>();
    // ASSERT rather than EXPECT, so a count mismatch stops the test before any row is checked.
    ASSERT_EQ(meta.keyCount(), int(std::size(kCallStateTable)));
    for (const CallStateRow &row : kCallStateTable) {
        // Names the failing row in every failure message from the checks below.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toCallModelState(row.sip), row.mirror);
        EXPECT_EQ(toSipCallState(row.mirror), row.sip);
        // Both enumerations must carry the row's integer, because the library-text check below
        // casts that integer straight to the library's C state type.
        EXPECT_EQ(int(row.mirror), row.value);
        EXPECT_EQ(int(row.sip), row.value);
        // valueToKey takes the integer, so this pins the key spelling to the value as well as the
        // name.
        EXPECT_STREQ(meta.valueToKey(row.value), row.name);
        // The library's own name for the state ("LinphoneCallStreamsRunning").
        EXPECT_EQ(std::string(linphone_call_state_to_string(static_cast<LinphoneCallState>(row.value))),
                  std::string("LinphoneCall") + (row.libraryName ? row.libraryName : row.name));
    }
}

// Directions have no integer column, so only the two conversions and the Qt key are checked, not
// the library's numbering.
TEST(CallModelEnums, DirectionsConvertBothWays)
{
    struct Row {
        linphone::Call::Dir sip;
        CallModel::Direction mirror;
        const char *name;
    };
    const Row table[] = {
        {linphone::Call::Dir::Outgoing, CallModel::Direction::Outgoing, "Outgoing"},
        {linphone::Call::Dir::Incoming, CallModel::Direction::Incoming, "Incoming"},
    };
    const QMetaEnum meta = QMetaEnum::fromType<CallModel::Direction>();
    // With two rows the count is written out, so a third direction key fails here.
    ASSERT_EQ(meta.keyCount(), 2);
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toCallModelDirection(row.sip), row.mirror);
        EXPECT_EQ(toSipCallDir(row.mirror), row.sip);
        // The key is looked up by the mirror's own integer, which this test never compares with
        // the library's.
        EXPECT_STREQ(meta.valueToKey(int(row.mirror)), row.name);
    }
}

// Same pattern as the call-state test; no row here needs a separate library spelling.
TEST(CallModelEnums, EveryRegistrationStateConvertsBothWaysToItsNamesake)
{
    struct Row {
        linphone::RegistrationState sip;
        RegistrationModel::State mirror;
        int value;
        const char *name;
    };
    const Row table[] = {
        {linphone::RegistrationState::None, RegistrationModel::State::None, 0, "None"},
        {linphone::RegistrationState::Progress, RegistrationModel::State::Progress, 1, "Progress"},
        {linphone::RegistrationState::Ok, RegistrationModel::State::Ok, 2, "Ok"},
        {linphone::RegistrationState::Cleared, RegistrationModel::State::Cleared, 3, "Cleared"},
        {linphone::RegistrationState::Failed, RegistrationModel::State::Failed, 4, "Failed"},
    };
    const QMetaEnum meta = QMetaEnum::fromType<RegistrationModel::State>();
    ASSERT_EQ(meta.keyCount(), int(std::size(table)));
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toRegistrationModelState(row.sip), row.mirror);
        EXPECT_EQ(toSipRegistrationState(row.mirror), row.sip);
        EXPECT_EQ(int(row.mirror), row.value);
        EXPECT_EQ(int(row.sip), row.value);
        EXPECT_STREQ(meta.valueToKey(row.value), row.name);
        // For example, Ok gives "LinphoneRegistrationOk" from the library for integer 2.
        EXPECT_EQ(std::string(linphone_registration_state_to_string(static_cast<LinphoneRegistrationState>(row.value))),
                  std::string("LinphoneRegistration") + row.name);
    }
}

// A model made from two null pointers must still answer every query without a call behind it.
TEST(CallModelEnums, AModelWithoutACallRefusesEveryAction)
{
    // A model made without a call answers neutral values and refuses every action.
    CallModel model(nullptr, nullptr);
    // Idle is the mirror value 0, the first row of the call-state table.
    EXPECT_EQ(model.state(), CallModel::State::Idle);
    EXPECT_EQ(model.duration(), 0);
    // Each action returns false instead of acting when there is no call.
    EXPECT_FALSE(model.answer());
    EXPECT_FALSE(model.hangUp());
    EXPECT_FALSE(model.hold());
    EXPECT_FALSE(model.sendDtmf(QStringLiteral("1")));
    EXPECT_FALSE(model.transfer(QStringLiteral("2002")));
    // Without a call there is no connection time, so connectedAt() returns an invalid value.
    EXPECT_FALSE(model.connectedAt().isValid());
}
