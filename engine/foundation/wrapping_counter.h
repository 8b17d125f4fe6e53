// Comparing counters that wrap (sequence numbers, request numbers, migration counters): a is
// later than b when the steps from b to a, taken in the counter's own width, are fewer than half
// its range. So the comparison holds across the wrap for as long as two counters compared are
// less than half the range apart; a caller whose counters can drift further apart says why they
// cannot, beside the comparison. Unsigned counter types only. Nothing fails.
#pragma once

#include <type_traits>

namespace korvalin {

template <class T> constexpr bool counter_after(T a, T b) {
    static_assert(std::is_unsigned_v<T>, "a wrapping counter is unsigned");
    return std::make_signed_t<T>(T(a - b)) > 0;
}

template <class T> constexpr bool counter_before(T a, T b) {
    return counter_after(b, a);
}

// Steps from b to a over the wrap: negative where a is before b.
template <class T> constexpr std::make_signed_t<T> counter_distance(T a, T b) {
    static_assert(std::is_unsigned_v<T>, "a wrapping counter is unsigned");
    return std::make_signed_t<T>(T(a - b));
}

// Counters where 0 means none yet (never migrated, nothing acknowledged): 0 is before every
// count, and a step past the largest value passes 0 by.
template <class T> constexpr T next_counter_past_zero(T counter) {
    static_assert(std::is_unsigned_v<T>, "a wrapping counter is unsigned");
    T next = T(counter + 1);
    return next != 0 ? next : T(1);
}
template <class T> constexpr bool counter_past_zero_after(T a, T b) {
    return a != 0 && (b == 0 || counter_after(a, b));
}

} // namespace korvalin
