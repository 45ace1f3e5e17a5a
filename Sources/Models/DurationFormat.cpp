#include "DurationFormat.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Whole seconds, safe for any double: infinities and values beyond a 64-bit integer
// clamp to the largest one instead of reaching an undefined conversion.
std::int64_t wholeSeconds(double seconds)
{
    if (std::isnan(seconds) || seconds <= 0)
        return 0;
    constexpr double limit = 9223372036854775807.0; // rounds to 2^63
    if (seconds >= limit)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(seconds);
}

} // namespace

namespace DurationFormat {

QString clock(double seconds)
{
    const std::int64_t t = wholeSeconds(seconds);
    if (t < 3600)
        return QString::asprintf("%02lld:%02lld", static_cast<long long>(t / 60), static_cast<long long>(t % 60));
    return QString::asprintf("%lld:%02lld:%02lld", static_cast<long long>(t / 3600),
                             static_cast<long long>((t % 3600) / 60), static_cast<long long>(t % 60));
}

QString compact(double seconds)
{
    const std::int64_t t = wholeSeconds(seconds);
    if (t <= 59)
        return QString::number(t) + QLatin1Char('s');
    if (t < 3600)
        return QString::number((t % 3600) / 60) + QLatin1Char('m');
    return QString::number(t / 3600) + QStringLiteral("h ") + QString::number((t % 3600) / 60) + QLatin1Char('m');
}

} // namespace DurationFormat
