// The "attachment" element of other users' messages: any element makes an attachment without crashing, its
// numbers read as numbers, and the files it names (attachment and thumbnail) stay inside their folders
// whatever its file name and the message id.
#include "fuzz/ChatStoreFuzz.h"

#include "chatstore/QVAttachment.h"
#include "foundation/XmlElement.h"

#include <QFileInfo>

#include <cstddef>
#include <cstdint>

using namespace tarnel::chatstore;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatStoreFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<tarnel::XmlElement> element =
        tarnel::XmlElement::parse(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!element)
        return 0;
    ChatStoreFuzz &s = chatStore();
    const auto attachment = QVAttachment::attachmentWithXML(*element, s.main);
    storeFuzzCheck(attachment != nullptr, "no attachment from an element");
    (void)attachment->fid(), (void)attachment->fileName(), (void)attachment->mimeType();
    (void)attachment->fileSize().integerValue(), (void)attachment->hasThumbnail().boolValue();
    (void)attachment->attachmentType().intValue();
    (void)QVAttachment::isExtensionBlocked(QFileInfo(attachment->fileName()).suffix());
    (void)QVAttachment::MIMETypeFromExtension(QFileInfo(attachment->fileName()).suffix());

    // The message's id comes from the same peer: the element's "id" attribute stands for it.
    const QString uid = element->attribute(u"id");
    storeFuzzCheck(staysInside(QVAttachment::attachmentFilePath(uid, attachment->fileName()),
                               QVAttachment::attachmentRootDirectory()),
                   "an attachment file outside its folder");
    storeFuzzCheck(staysInside(QVAttachment::thumbnailFilePath(uid, attachment->fileName()),
                               QVAttachment::thumbnailRootDirectory()),
                   "a thumbnail file outside its folder");
    storeFuzzCheck(QVAttachment::mediaFolderName(uid) != QVAttachment::mediaFolderName(uid + QLatin1Char('x')),
                   "two message ids share a folder");
    storeFuzzCheck(staysInside(attachment->localFileURL(), QVAttachment::attachmentRootDirectory()),
                   "the local file outside its folder");
    s.main->reset();
    return 0;
}
