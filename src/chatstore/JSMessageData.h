#pragma once

#include <QDateTime>
#include <QString>

namespace tarnel::chatstore {

// What a chat bubble reads of a message.
class JSMessageData
{
public:
    virtual ~JSMessageData() = default;
    virtual QString text() const = 0;
    // MessageDataType: text, image, audio clip, location or file.
    virtual int dataType() const = 0;
    virtual QString sender() const = 0;
    virtual QDateTime date() const = 0;
    // Where the attachment's file is (null without attachment), and its thumbnail (null unless the server
    // has one); whether the files are already there is the caller's business.
    virtual QString localMediaURL() const = 0;
    virtual QString thumbnailURL() const = 0;
    virtual QString fileName() const = 0;
    virtual qint64 fileSize() const = 0;
    // DeliveryState: sending, sent, delivered or failed.
    virtual int messageState() const = 0;
};

} // namespace tarnel::chatstore
