/*
 * Builds the mark-as-read request from a message id list, with a form body of one fixed part.
 */
#include "pbx/QVViewVoicemailRequest.h"

#include "foundation/net/QVXMultipartFormData.h"
#include "pbx/QVVoicemailRecord.h"

namespace tarnel {

QString QVViewVoicemailRequest::requestURL() const
{
    const QString ids = QVVoicemailRecord::messageIdListPath(m_voicemailId);
    // A null path means the ids failed messageIdListPath's check, and the empty URL then stops the
    // request.
    if (ids.isNull())
        return {};
    return QStringLiteral("v1/put/user/mailbox/message/") + ids;
}

QVXConstructingBlock QVViewVoicemailRequest::constructFormDataBlock() const
{
    return [](QVXMultipartFormData &formData) {
        formData.appendPartWithFormData(QByteArrayLiteral("true"), QStringLiteral("read"));
    };
}

} // namespace tarnel
