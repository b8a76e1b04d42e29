// What the SIP library's parser really spends on a message the SIP door lets it read, beside what the door
// estimated before it paid (SipAddressCost::costOf): the parse of every datagram the door passes takes at most
// kBound times the estimate (a unit as long as the parser takes here over a byte of a long token) and kSlackUs
// besides. A shape the library parses more slowly than the
// door believes (a list, a parameter, an escape, many headers: whatever grows faster than its estimate) fails
// here, with its figures; so does a message beyond what a lawful peer sends that the door would let through.
// The input is a few header lines after an ordinary request's own, written compactly so that the search reaches
// long ones: its first two bytes are a count (up to 4,095), the rest a prefix, a unit repeated that many times
// and a suffix, split at 0xFF bytes ("prefix\xFFunit\xFFsuffix", or "unit\xFFsuffix"; no 0xFF: the text as
// it is). The timing is
// checked in the libFuzzer build (make fuzz) alone; the suite's replay of the corpus checks the rest.
#include "calling/SipAddressCost.h"
#include "calling/SipDatagramGate.h"
#include "calling/SipFraming.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>

#include <belle-sip/belle-sip.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <time.h>

namespace {

const QByteArray kRequest = "OPTIONS sip:1001@10.0.0.4 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK-1;rport\r\n"
                            "Via: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK-0;received=10.0.0.7;rport=5062\r\n"
                            "From: <sip:1101@10.0.0.5>;tag=abc\r\n"
                            "To: <sip:1001@10.0.0.5>\r\n"
                            "Call-ID: c1@10.0.0.7\r\n"
                            "CSeq: 1 OPTIONS\r\n"
                            "Max-Forwards: 70\r\n";

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// How much slower than its estimate a parse may be (in units as this build parses a byte of a long token).
constexpr double kBound = 4;
// What any parse costs besides its estimate, and the scheduler's slices on a shared machine.
constexpr double kSlackUs = 3000;

// The time this thread has run, in microseconds. What is weighed is the parser's work, so its own CPU time, not
// the clock on the wall: on a machine far busier than its cores (load 90 on 8) a parse of a second shares its core
// many times over while the unit's measure of a few milliseconds may run whole, and by the wall clock a parse at
// 2.6 times its estimate showed 4.1.
double threadUs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// The library's parse of a header block, as its read does, in microseconds of this thread's time.
double parseUs(const QByteArray &head)
{
    const double start = threadUs();
    size_t parsed = 0;
    belle_sip_message_t *message = belle_sip_message_parse_raw(head.constData(), size_t(head.size()), &parsed);
    if (message) {
        belle_sip_object_ref(message);
        belle_sip_object_unref(message);
    }
    return threadUs() - start;
}

// What a unit takes here: a unit is what the parser spends on a byte of plain text at the most (a long token
// takes a fifth of that at -O2), so the time of one is measured on a message whose cost is mostly such bytes (a
// header of 4,000 letters), the quickest of a few. This build's allocator and instrumentation slow every parse
// of text some twenty times (those that allocate more, more: the bound is the stricter for them; an address's
// unit hardly), and the machine's load with it.
double microsecondsPerUnit()
{
    const QByteArray datagram = kRequest + "X-Token: " + QByteArray(4000, 't') + "\r\nContent-Length: 0\r\n\r\n";
    qint64 estimate = 0;
    tarnel::SipDatagramGate().judge(datagram, QHostAddress(), 0, &estimate);
    double quickest = parseUs(datagram);
    for (int i = 0; i < 4; ++i)
        quickest = std::min(quickest, parseUs(datagram));
    return quickest / double(estimate);
}
#endif


QByteArray expanded(const uint8_t *data, size_t size)
{
    const int count = (int(data[0]) << 8 | int(data[1])) & 0xfff;
    const QByteArrayView rest(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const qsizetype first = rest.indexOf('\xff');
    if (first < 0)
        return rest.toByteArray();
    const qsizetype second = rest.indexOf('\xff', first + 1);
    const QByteArrayView prefix = second < 0 ? QByteArrayView() : rest.first(first);
    const QByteArrayView unit = second < 0 ? rest.first(first) : rest.sliced(first + 1, second - first - 1);
    const QByteArrayView suffix = rest.sliced((second < 0 ? first : second) + 1);
    QByteArray text = prefix.toByteArray();
    text.reserve(prefix.size() + unit.size() * count + suffix.size());
    for (int i = 0; i < count; ++i)
        text += unit;
    text += suffix;
    return text;
}

} // namespace

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// As in the door's own target (whose definitions the suite's replay program, which holds every target, takes):
// the parser leaks the request it was building when it gives up on some blocks.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:bctbx_malloc0\nleak:bctbx_strdup\n";
}
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16:malloc_context_size=0:max_malloc_fill_size=0";
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const bool quiet = [] {
        belle_sip_set_log_handler([](const char *, BctbxLogLevel, const char *, va_list) {});
        return true;
    }();
    (void)quiet;
    QByteArray datagram = kRequest + expanded(data, size);
    if (!datagram.endsWith("\r\n"))
        datagram += "\r\n";
    datagram += "Content-Length: 0\r\n\r\n";
    // As the door judges it: only what it lets the library read is the library's to parse.
    qint64 estimate = -1;
    if (tarnel::SipDatagramGate().judge(datagram, QHostAddress(), 0, &estimate) != tarnel::SipDatagramGate::Verdict::Pass)
        return 0;
    const tarnel::SipDatagramGate::Whole whole = tarnel::SipDatagramGate::whole(datagram, 65535);
    if (whole.verdict != tarnel::SipDatagramGate::Verdict::Pass)
        return 0;
    // What passes is within what a lawful peer sends, and has an estimate.
    const qsizetype blank = whole.message.indexOf("\r\n\r\n");
    if (estimate < 0 || blank < 0 || blank + 4 > tarnel::SipAddressCost::kMaxHeaderBlockBytes + 32)
        std::abort();
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    const QByteArray head = whole.message.left(blank + 4);
    static double perUnitUs = microsecondsPerUnit();
    double allowedUs = kBound * double(estimate) * perUnitUs + kSlackUs;
    double took = parseUs(head);
    // The machine's load changes what a unit takes: a parse over the bound is weighed again against a unit
    // measured anew, each the quickest of a few, and only one over it every time fails.
    for (int again = 0; again < 3 && took > allowedUs; ++again) {
        perUnitUs = microsecondsPerUnit();
        allowedUs = kBound * double(estimate) * perUnitUs + kSlackUs;
        took = parseUs(head);
        for (int i = 0; i < 2; ++i)
            took = std::min(took, parseUs(head));
    }
    // TARNEL_SIPCOST_SAY set: each input's figures (to see how near the bound a corpus runs).
    static const bool say = std::getenv("TARNEL_SIPCOST_SAY") != nullptr;
    if (say)
        std::fprintf(stderr, "sipcost: %lld bytes, estimate %lld units, took %.0f us (%.2f times the estimate at "
                             "%.3f us a unit)\n",
                     static_cast<long long>(head.size()), static_cast<long long>(estimate), took,
                     took / double(std::max<qint64>(estimate, 1)) / perUnitUs, perUnitUs);
    if (took > allowedUs) {
        std::fprintf(stderr, "the library took %.0f us over a header block of %lld bytes the door estimated at %lld "
                             "units (allowed %.0f us)\n",
                     took, static_cast<long long>(head.size()), static_cast<long long>(estimate), allowedUs);
        std::abort();
    }
#endif
    return 0;
}
