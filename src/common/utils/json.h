#pragma once
// utils: reading JSON numbers into integer members.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace utils {

// Reads any JSON number into an integer member: a fractional number is truncated toward zero.
// A value that is not a number, or one outside the member's range, raises the JSON library's
// type_error (a plain cast would be undefined there).
template <typename T>
T JsonToInteger(const nlohmann::json& j) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using Limits = std::numeric_limits<T>;
  using value_t = nlohmann::json::value_t;
  switch (j.type()) {
    case value_t::number_integer: {
      const int64_t v = j.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (v >= static_cast<int64_t>(Limits::min()) && v <= static_cast<int64_t>(Limits::max()))
          return static_cast<T>(v);
      } else {
        if (v >= 0 && static_cast<uint64_t>(v) <= static_cast<uint64_t>(Limits::max()))
          return static_cast<T>(v);
      }
      break;
    }
    case value_t::number_unsigned: {
      const uint64_t v = j.get<uint64_t>();
      if (v <= static_cast<uint64_t>(Limits::max())) return static_cast<T>(v);
      break;
    }
    case value_t::number_float: {
      const double d = j.get<double>();
      if (std::isfinite(d)) {
        const double t = std::trunc(d);
        // Both bounds are powers of two (or 0), so they are exact doubles.
        const double low = static_cast<double>(Limits::min());
        const double high = std::ldexp(1.0, Limits::digits);
        if (t >= low && t < high) return static_cast<T>(t);
      }
      break;
    }
    default:
      throw nlohmann::json::type_error::create(
          302, std::string("type must be number, but is ") + j.type_name(), &j);
  }
  throw nlohmann::json::type_error::create(302, "number out of range: " + j.dump(), &j);
}

}  // namespace utils
