#include "calling/SipCostBudget.h"

#include <QFile>

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace tarnel {

qint64 SipCostBudget::Bucket::levelAt(qint64 nowNs, qint64 msPerSecond) const
{
    if (nowNs <= atNs)
        return levelNs;
    // An hour refills any debt; the cap keeps the product far from overflowing.
    const qint64 elapsed = std::min<qint64>(nowNs - atNs, qint64(3600) * 1'000'000'000);
    return std::min(kMostAtOnceNs, levelNs + elapsed * msPerSecond / 1000);
}

void SipCostBudget::Bucket::refill(qint64 nowNs, qint64 msPerSecond)
{
    if (nowNs <= atNs)
        return;
    levelNs = levelAt(nowNs, msPerSecond);
    atNs = nowNs;
}

void SipCostBudget::start(qint64 nowNs)
{
    if (m_started)
        return;
    m_all.atNs = nowNs;
    m_started = true;
}

SipCostBudget::Bucket &SipCostBudget::sourceBucket(const QByteArray &source, qint64 nowNs)
{
    auto it = m_sources.find(source);
    if (it != m_sources.end())
        return *it;
    if (m_sources.size() >= kMostSources) {
        // The fullest is forgotten: a source that comes again starts full.
        auto fullest = m_sources.begin();
        for (auto s = m_sources.begin(); s != m_sources.end(); ++s) {
            s->refill(nowNs, kPerSourceMsPerSecond);
            if (s->levelNs > fullest->levelNs)
                fullest = s;
        }
        m_sources.erase(fullest);
    }
    Bucket fresh;
    fresh.atNs = nowNs;
    return *m_sources.insert(source, fresh);
}

void SipCostBudget::forgetOldTransactions(qint64 nowNs)
{
    for (auto it = m_transactions.begin(); it != m_transactions.end();) {
        if (*it <= nowNs)
            it = m_transactions.erase(it);
        else
            ++it;
    }
    while (m_transactions.size() >= kMostTransactions) {
        auto oldest = std::min_element(m_transactions.begin(), m_transactions.end());
        m_transactions.erase(oldest);
    }
}

SipCostBudget::Decision SipCostBudget::admit(const QByteArray &source, const QByteArray &transaction, qint64 estimate,
                                             qint64 nowNs)
{
    if (!transaction.isEmpty()) {
        const auto known = m_transactions.constFind(transaction);
        if (known != m_transactions.cend() && *known > nowNs)
            return Decision::Retransmission;
    }
    if (estimate <= kCostlyFrom || source.isEmpty())
        return Decision::Read;
    start(nowNs);
    m_all.refill(nowNs, kAllSourcesMsPerSecond);
    Bucket &bucket = sourceBucket(source, nowNs);
    bucket.refill(nowNs, kPerSourceMsPerSecond);
    // What it is taken to cost here and now: its estimate (at most the bound's, as a quiet machine reads it) times
    // how much slower than that this machine has lately been. More than may be spent at once is not read at all.
    const double needed =
        double(std::min(estimate, SipAddressCost::kMaxAddressCost) * SipAddressCost::kNanosecondsPerUnit)
        * std::max(ratioAt(nowNs), paceAt(nowNs));
    if (needed > double(kMostAtOnceNs) || double(bucket.levelNs) < needed || double(m_all.levelNs) < needed)
        return Decision::OverBudget;
    remember(transaction, nowNs);
    return Decision::Read;
}

void SipCostBudget::remember(const QByteArray &transaction, qint64 nowNs)
{
    if (transaction.isEmpty())
        return;
    forgetOldTransactions(nowNs);
    m_transactions.insert(transaction, nowNs + kRetransmissionsKnownMs * 1'000'000);
}

double SipCostBudget::learnedRatioAt(qint64 nowNs) const
{
    if (nowNs <= m_ratioAtNs)
        return m_ratio;
    return 1 + (m_ratio - 1) * std::exp2(-double(nowNs - m_ratioAtNs) / double(kRatioHalfLifeMs * 1'000'000));
}

double SipCostBudget::loadOverCores()
{
    // procfs answers from memory: no disk is waited for.
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    bool ok = false;
    const double load = file.read(64).split(' ').value(0).toDouble(&ok);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (!ok || !std::isfinite(load) || cores <= 0)
        return 1;
    return std::max(1.0, load / double(cores));
}

double SipCostBudget::paceAt(qint64 nowNs)
{
    if (!m_paceReadOnce || nowNs - m_paceReadAtNs >= 1'000'000'000 || nowNs < m_paceReadAtNs) {
        const double pace = m_pace ? m_pace() : 1.0;
        m_paceRead = std::isfinite(pace) ? std::max(1.0, pace) : 1.0;
        m_paceReadAtNs = nowNs;
        m_paceReadOnce = true;
    }
    return m_paceRead < kRatioCountsFrom ? 1.0 : m_paceRead;
}

double SipCostBudget::ratioAt(qint64 nowNs) const
{
    const double ratio = learnedRatioAt(nowNs);
    return ratio < kRatioCountsFrom ? 1.0 : ratio;
}

void SipCostBudget::charge(const QByteArray &source, qint64 estimate, qint64 spentNs, qint64 nowNs,
                           const QByteArray &transaction)
{
    start(nowNs);
    const qint64 spent = std::max<qint64>(spentNs, 0);
    if (estimate > kCostlyFrom) {
        // The ratio it shows: what it took over its estimate plus what any message costs the library besides the
        // parse, so a small costly message on a quiet machine shows 1. (An ordinary message's time is mostly the
        // library's handling of it, a call's ringing and the screens it shows, which says nothing of the parse.)
        const double base = double((std::min(estimate, SipAddressCost::kMaxAddressCost) + kBesidesTheParse)
                                   * SipAddressCost::kNanosecondsPerUnit);
        const double shown = std::max(1.0, double(spent) / base);
        const double current = learnedRatioAt(nowNs);
        // Slower: believed at once (one such message is what the check must not let through again). Quicker: half
        // the way, so one lucky message does not open the door to ones at the bound.
        m_ratio = shown >= current ? shown : current + (shown - current) / 2;
        m_ratioAtNs = std::max(nowNs, m_ratioAtNs);
    }
    // A request the estimate calls cheap is never remembered, however long its handling took (a BYE on a busy
    // machine, its call's screens and sounds torn down): its retransmission comes when the answer was lost, and
    // only the library, reading it again, sends that answer again. What it took is its sender's to pay.
    Q_UNUSED(transaction);
    // The program's own are nobody's; an ordinary message is its sender's alone (what the library spends on one
    // is mostly its handling, a call's ringing and the screens it shows, which the one for all, kept for costly
    // parses, does not pay).
    if (source.isEmpty())
        return;
    if (estimate > kCostlyFrom) {
        m_all.refill(nowNs, kAllSourcesMsPerSecond);
        m_all.levelNs -= spent;
    }
    Bucket &bucket = sourceBucket(source, nowNs);
    bucket.refill(nowNs, kPerSourceMsPerSecond);
    // Owing what it took, however long: the source reads nothing costly again until it is paid back.
    bucket.levelNs -= spent;
}

bool SipCostBudget::isWhole(qint64 nowNs) const
{
    if (m_started && m_all.levelAt(nowNs, kAllSourcesMsPerSecond) < kMostAtOnceNs)
        return false;
    if (ratioAt(nowNs) > 1)
        return false;
    return std::all_of(m_sources.cbegin(), m_sources.cend(), [nowNs](const Bucket &bucket) {
        return bucket.levelAt(nowNs, kPerSourceMsPerSecond) >= kMostAtOnceNs;
    });
}

int SipCostBudget::retryAfterSeconds()
{
    const qint64 perSecondNs = kPerSourceMsPerSecond * 1'000'000;
    return int((kMostAtOnceNs + perSecondNs - 1) / perSecondNs);
}

} // namespace tarnel
