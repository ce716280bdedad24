#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace harrowmet {

/// Mixes `value`'s hash into `seed` (boost::hash_combine's mixing, 64-bit constant).
template <class T>
void hashCombine(std::size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

/// A list hashes its length, then its elements in order.
template <class T, class A>
void hashCombine(std::size_t& seed, const std::vector<T, A>& values) {
    hashCombine(seed, values.size());
    for (const auto& v : values) hashCombine(seed, v);
}

template <class... Ts>
std::size_t hashValues(const Ts&... values) {
    std::size_t seed = 0;
    (hashCombine(seed, values), ...);
    return seed;
}

}  // namespace harrowmet
