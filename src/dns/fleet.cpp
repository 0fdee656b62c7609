#include "dns/fleet.hpp"

#include "build_settings.hpp"
#include "core/format.hpp"
#include "dns/names.hpp"

namespace zonewarden::dns {

const core::ErrorKind kFleetRefused{"fleet host refused"};

namespace {

// Made once, when the program is compiled; a bad stem stops the build.
constexpr FleetPattern kFleet{build::kFleetStemA, build::kFleetStemB};
static_assert(FleetPattern::validStem(build::kFleetStemA) && FleetPattern::validStem(build::kFleetStemB),
              "ZW_FLEET_STEM_A and ZW_FLEET_STEM_B must be non-empty lower-case letters, digits or '-'");

bool allDigits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

core::Error fleetRefused(std::string message) { return core::Error(kFleetRefused, std::move(message)); }

}  // namespace

bool FleetPattern::matches(std::string_view label) const noexcept {
  for (std::string_view stem : stems_) {
    if (label.starts_with(stem) && allDigits(label.substr(stem.size()))) return true;
  }
  return false;
}

const FleetPattern& fleetPattern() noexcept { return kFleet; }

bool isFleetHost(std::string_view name) {
  const std::string host = canonHost(name);
  if (host.empty()) return false;
  return kFleet.matches(std::string_view(host).substr(0, host.find('.')));
}

core::Status fleetChangeRefusal(std::string_view name, std::string_view content, bool replace, bool proxyOn) {
  if ((!replace && !proxyOn) || !isFleetHost(name)) return {};
  if (replace && proxyOn) {
    return core::fail(
        fleetRefused(fmt::format("fleet host {} proxy-on and content replace refused: {}", name, content)));
  }
  if (proxyOn) return core::fail(fleetRefused(fmt::format("fleet host {} proxy-on refused", name)));
  return core::fail(fleetRefused(fmt::format("fleet host {} content replace refused: {}", name, content)));
}

bool isAddressType(std::string_view type) noexcept { return type == "A" || type == "AAAA" || type == "CNAME"; }

core::Status fleetNewAddressRefusal(std::string_view name, std::string_view newType, std::string_view have) {
  if (have.empty() || have == newType || !isFleetHost(name)) return {};
  return core::fail(
      fleetRefused(fmt::format("fleet host {} new {} record refused: it has an {} record", name, newType, have)));
}

core::Status fleetDeleteRefusal(std::string_view name, std::string_view type) {
  if (!isAddressType(type) || !isFleetHost(name)) return {};
  return core::fail(fleetRefused(fmt::format("fleet host {} delete refused", name)));
}

core::Error fleetProxiedRefusal(std::string_view name, std::string_view confirm, std::string_view digest) {
  if (confirm.empty()) return fleetRefused(fmt::format("fleet host {} proxy-on refused confirm={}", name, digest));
  if (confirm == digest) return fleetRefused(fmt::format("fleet host {} proxy-on refused", name));
  return fleetRefused(fmt::format("confirm token does not apply to fleet host {}", name));
}

}  // namespace zonewarden::dns
