/*
 * Builds the greeting upload: a path only for a known greeting type, and a form block that writes
 * the file part followed by the four method texts.
 */
#include "pbx/QVUploadMailGreetingRequest.h"

#include "foundation/net/QVXMultipartFormData.h"
#include "foundation/net/UrlEncoding.h"
#include "pbx/MailGreetingFiles.h"

namespace tarnel {

QString QVUploadMailGreetingRequest::requestURL() const
{
    // The empty URL returned here is how an unknown type ends unsent.
    if (!MailGreetingFiles::isGreetingType(m_greetingType))
        return {};
    return net::formatPath(QStringLiteral("post/user/mailboxgreeting/%@"), {m_username});
}

QVXConstructingBlock QVUploadMailGreetingRequest::constructFormDataBlock() const
{
    // The block captures its own copies of the bytes and names by value and holds no pointer to
    // the request.
    return [data = m_data, type = m_greetingType, filename = m_filename](QVXMultipartFormData &formData) {
        formData.appendPartWithFileData(data, type, filename, QStringLiteral("audio/mp4"));
        for (const char *method :
             {"greet_add_method_busy", "greet_add_method_greet", "greet_add_method_unavail", "greet_add_method_temp"})
            formData.appendPartWithFormData(QByteArrayLiteral("upload"), QString::fromLatin1(method));
    };
}

} // namespace tarnel
