// The phonebook's cache files are read back from disk where anything may have happened to them: reading
// must never crash, and whatever is accepted must write and read back the same.
#include "directory/PhonebookArchive.h"

#include <cstdint>
#include <cstdlib>

using namespace tarnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    namespace Archive = tarnel::PhonebookArchive;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const auto records = Archive::decodeRecords(bytes)) {
        const auto first = Archive::decodeRecords(Archive::encodeRecords(*records));
        if (!first || first->size() != records->size())
            std::abort();
        const auto second = Archive::decodeRecords(Archive::encodeRecords(*first));
        if (!second || second->size() != first->size())
            std::abort();
        for (qsizetype i = 0; i < first->size(); ++i) {
            if (!Archive::sameStoredFields(*first->at(i), *second->at(i)))
                std::abort();
        }
    }
    if (const auto groups = Archive::decodeGroups(bytes)) {
        const auto back = Archive::decodeGroups(Archive::encodeGroups(*groups));
        if (!back || back->size() != groups->size())
            std::abort();
        for (qsizetype i = 0; i < groups->size(); ++i) {
            if (!QVXPhonebookGroup::sameTree(*groups->at(i), *back->at(i)))
                std::abort();
        }
    }
    return 0;
}
