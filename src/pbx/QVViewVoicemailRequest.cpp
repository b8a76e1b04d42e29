#include "pbx/QVViewVoicemailRequest.h"

#include "foundation/net/QVXMultipartFormData.h"
#include "foundation/net/UrlEncoding.h"
#include "pbx/QVVoicemailRecord.h"

namespace tarnel {

QString QVViewVoicemailRequest::requestURL() const
{
    if (!QVVoicemailRecord::isMessageIdList(m_voicemailId))
        return {};
    return net::formatPath(QStringLiteral("v1/put/user/mailbox/message/%@"), {m_voicemailId});
}

QVXConstructingBlock QVViewVoicemailRequest::constructFormDataBlock() const
{
    return [](QVXMultipartFormData &formData) {
        formData.appendPartWithFormData(QByteArrayLiteral("true"), QStringLiteral("read"));
    };
}

} // namespace tarnel
