#pragma once

#include <QString>

// The two duration texts of the views. Negative and NaN inputs count as 0; fractions
// are truncated, never rounded up.
namespace DurationFormat {

// "05:07" below one hour, "1:02:03" from one hour on.
QString clock(double seconds);

// "42s", "5m", "1h 5m".
QString compact(double seconds);

} // namespace DurationFormat
