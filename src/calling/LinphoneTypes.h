#pragma once

// The SIP library's objects and enumerations travel in notification user info as themselves, so observers
// get the call or the proxy configuration, not a copy or a text. Enumerations also read as integers
// (QVariant::toInt()).
#include <QMetaType>

#include <linphone++/linphone.hh>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<linphone::Call>)
Q_DECLARE_METATYPE(std::shared_ptr<linphone::CallLog>)
Q_DECLARE_METATYPE(std::shared_ptr<linphone::ProxyConfig>)
Q_DECLARE_METATYPE(std::shared_ptr<linphone::Event>)
Q_DECLARE_METATYPE(std::shared_ptr<const linphone::Content>)
Q_DECLARE_METATYPE(linphone::Call::State)
Q_DECLARE_METATYPE(linphone::RegistrationState)
Q_DECLARE_METATYPE(linphone::GlobalState)
