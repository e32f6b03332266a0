// The power supply in the shape of the Windows power-status record.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/probe/internal.h"
#include "platform/probe/probe.h"

namespace probe {

namespace {

// Builds a Windows-style power record from the power-supply entries in sysfs.
// QuerySystemPowerStatus walks the folder once, noting adaptors and collecting one Battery for
// each battery that is present and powers the machine, and then derives line status, charge, flags
// and times from that list. Number leaves a value empty when its file is missing or unparsable, so
// the later steps choose a calculation by which values exist. The percentage pools all batteries,
// while the remaining times use the first one collected. Seconds maps results that do not fit the
// record to the unknown value.
struct Battery {
  std::optional<uint64_t> capacity;  // percent
  std::string status;                // "Charging", "Discharging", "Full", "Not charging", "Unknown"
  std::optional<uint64_t> time_to_empty, time_to_full;  // seconds
  std::optional<uint64_t> energy_now, energy_full, power_now;  // µWh, µW
  std::optional<uint64_t> charge_now, charge_full, current_now;  // µAh, µA
};

// Tries the unsigned form first, so the full 64-bit range is accepted. A negative reading keeps
// only its size: "-1500000" gives 1500000. The direction of flow is taken from the status text,
// not from the sign.
std::optional<uint64_t> Number(const fs::path& p) {
  auto v = detail::ReadLine(p);
  if (!v) return std::nullopt;
  if (auto n = detail::ParseU64(*v)) return n;
  // Some drivers report the power or current of a discharging battery as a negative number.
  if (auto s = detail::ParseI64(*v)) return static_cast<uint64_t>(std::llabs(*s));
  return std::nullopt;
}

// The negated comparison also catches NaN, which fails every ordinary comparison. The range must
// be checked before the cast, because converting a value that does not fit is not reliable.
uint32_t Seconds(double s) {
  if (!(s >= 0) || s >= static_cast<double>(kPowerTimeUnknown)) return kPowerTimeUnknown;
  return static_cast<uint32_t>(std::llround(s));
}

}  // namespace

std::optional<SystemPowerStatus> QuerySystemPowerStatus(const HostRoots& roots) {
  const fs::path dir = roots.sys / "class" / "power_supply";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened fails the call, whereas an existing but empty one goes on and
  // is answered as a desktop.
  if (ec) return std::nullopt;
  bool any_adaptor = false, adaptor_online = false;
  std::vector<Battery> batteries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path e = it->path();
    const std::string type = detail::ReadLine(e / "type").value_or("");
    // Batteries of attached devices (mice, headsets) do not power the machine.
    if (detail::ReadLine(e / "scope").value_or("") == "Device") continue;
    if (type == "Mains" || type == "USB" || type == "Wireless") {
      // Recorded even when the adaptor is offline, because knowing that one exists decides below
      // whether battery status is used to guess the line state.
      any_adaptor = true;
      if (detail::ReadLine(e / "online").value_or("0") == "1") adaptor_online = true;
    } else if (type == "Battery") {
      // Only an explicit "0" skips the battery; an entry without this file counts as present.
      if (detail::ReadLine(e / "present").value_or("1") == "0") continue;
      Battery b;
      b.capacity = Number(e / "capacity");
      b.status = detail::ReadLine(e / "status").value_or("Unknown");
      b.time_to_empty = Number(e / "time_to_empty_now");
      b.time_to_full = Number(e / "time_to_full_now");
      b.energy_now = Number(e / "energy_now");
      b.energy_full = Number(e / "energy_full");
      b.power_now = Number(e / "power_now");
      b.charge_now = Number(e / "charge_now");
      b.charge_full = Number(e / "charge_full");
      b.current_now = Number(e / "current_now");
      batteries.push_back(std::move(b));
    }
  }

  SystemPowerStatus s;
  // With several batteries both this and `charging` can be true, so the two are handled separately
  // below and not as opposites.
  const bool discharging =
      std::any_of(batteries.begin(), batteries.end(), [](const Battery& b) { return b.status == "Discharging"; });
  const bool charging =
      std::any_of(batteries.begin(), batteries.end(), [](const Battery& b) { return b.status == "Charging"; });
  // Adaptor entries outrank battery status: one online adaptor gives 1 even while a battery
  // reports "Discharging". The battery states are consulted only when no adaptor entry exists.
  if (any_adaptor) {
    s.ac_line_status = adaptor_online ? 1 : 0;
  } else if (batteries.empty()) {
    s.ac_line_status = 1;  // a desktop: mains power without an adaptor entry
  } else if (discharging) {
    s.ac_line_status = 0;
  } else if (std::any_of(batteries.begin(), batteries.end(), [](const Battery& b) {
               return b.status == "Charging" || b.status == "Full" || b.status == "Not charging";
             })) {
    s.ac_line_status = 1;
  } else {
    s.ac_line_status = 255;
  }

  if (batteries.empty()) {
    // The two time fields keep their unknown defaults in this case.
    s.battery_flag = 128;
    s.battery_life_percent = 255;
  } else {
    // Several batteries count as one: by energy when every one reports it, else the mean.
    double now = 0, full = 0, pct_sum = 0;
    // Stays true only while each battery gives a usable pair of current and full amounts, in
    // energy or else in charge. One battery without a pair switches the whole result to the mean
    // of the reported capacities.
    bool by_energy = true;
    int pct_n = 0;
    for (const auto& b : batteries) {
      if (b.energy_now && b.energy_full && *b.energy_full > 0) {
        now += static_cast<double>(*b.energy_now);
        full += static_cast<double>(*b.energy_full);
      } else if (b.charge_now && b.charge_full && *b.charge_full > 0) {
        now += static_cast<double>(*b.charge_now);
        full += static_cast<double>(*b.charge_full);
      } else {
        by_energy = false;
      }
      if (b.capacity) {
        // Capped so that one battery reporting over 100 cannot raise the mean for the others.
        pct_sum += static_cast<double>(std::min<uint64_t>(*b.capacity, 100));
        ++pct_n;
      }
    }
    std::optional<int> pct;
    // Pooling weighs batteries by size: 20 of 50 Wh and 10 of 10 Wh give 30 of 60, or 50 percent,
    // where the mean of 40 and 100 would be 70. The cap covers a current amount above the recorded
    // full one, and keeps the result within the byte it is stored in.
    if (by_energy && full > 0) pct = static_cast<int>(std::lround(std::min(100.0, 100.0 * now / full)));
    else if (pct_n > 0) pct = static_cast<int>(std::lround(pct_sum / pct_n));
    s.battery_life_percent = pct ? static_cast<uint8_t>(*pct) : 255;
    uint8_t flag = 0;
    // The level bits exclude each other: 67 and up is high, 33 to 66 sets none, 5 to 32 is low,
    // and 0 to 4 is critical without the low bit.
    if (pct) flag |= *pct > 66 ? 1 : (*pct < 5 ? 4 : (*pct < 33 ? 2 : 0));
    if (charging) flag |= 8;
    // Unknown is reported only when there is neither a percentage nor a charging battery. Charging
    // without a percentage still gives 8.
    s.battery_flag = (!pct && !charging) ? 255 : flag;

    const Battery& b = batteries.front();
    if (discharging) {
      // The driver's own estimate comes first, then energy over power, then charge over current.
      // Amount over rate is in hours, hence the 3600: 30000000 µWh at 10000000 µW is 3 hours, or
      // 10800 seconds. A zero rate is skipped to avoid dividing by it, and the time stays unknown.
      if (b.time_to_empty) s.battery_life_time = Seconds(static_cast<double>(*b.time_to_empty));
      else if (b.energy_now && b.power_now && *b.power_now > 0)
        s.battery_life_time = Seconds(3600.0 * static_cast<double>(*b.energy_now) / static_cast<double>(*b.power_now));
      else if (b.charge_now && b.current_now && *b.current_now > 0)
        s.battery_life_time = Seconds(3600.0 * static_cast<double>(*b.charge_now) / static_cast<double>(*b.current_now));
    }
    if (charging) {
      // Same order of sources, applied to the amount still missing: 50 Wh full, 30 Wh now and 10 W
      // give 2 hours, or 7200 seconds. The amounts are unsigned, so without the check that full is
      // at least now, the subtraction would wrap to a huge number.
      if (b.time_to_full) s.battery_full_life_time = Seconds(static_cast<double>(*b.time_to_full));
      else if (b.energy_now && b.energy_full && b.power_now && *b.power_now > 0 && *b.energy_full >= *b.energy_now)
        s.battery_full_life_time = Seconds(3600.0 * static_cast<double>(*b.energy_full - *b.energy_now) /
                                           static_cast<double>(*b.power_now));
      else if (b.charge_now && b.charge_full && b.current_now && *b.current_now > 0 && *b.charge_full >= *b.charge_now)
        s.battery_full_life_time = Seconds(3600.0 * static_cast<double>(*b.charge_full - *b.charge_now) /
                                           static_cast<double>(*b.current_now));
    }
  }
  // Independent of the batteries, so a desktop can report it too. A missing profile file leaves
  // the flag at 0.
  if (detail::ReadLine(roots.sys / "firmware" / "acpi" / "platform_profile").value_or("") == "low-power")
    s.system_status_flag = 1;
  return s;
}

std::optional<SystemPowerStatus> QuerySystemPowerStatus() { return QuerySystemPowerStatus(CurrentRoots()); }

}  // namespace probe
