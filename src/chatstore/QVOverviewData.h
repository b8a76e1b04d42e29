#pragma once

#include <QDateTime>
#include <QString>

namespace tarnel::chatstore {

// What a row of the conversation list shows of a conversation.
class QVOverviewData
{
public:
    virtual ~QVOverviewData() = default;
    virtual QString mainText() const = 0;
    virtual QString detailText() const = 0;
    virtual QString serverInfoText() const = 0;
    virtual QDateTime lastMessageTime() const = 0;
    virtual qint64 unreadMessageCount() const = 0;
};

} // namespace tarnel::chatstore
