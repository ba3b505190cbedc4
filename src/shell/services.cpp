/*
 * An exact-match list decides which prefixed call names map to a service, and a scheme check
 * decides which addresses may be opened. Both end in refusal when nothing matches.
 */
#include "services.h"

#include <array>
#include <utility>

namespace calvane::shell {

std::optional<Service> permitted_service(std::string_view call_name) {
  static constexpr std::array<std::pair<std::string_view, Service>, 5> kPermitted{{
      {"minimize", Service::minimize},
      {"close", Service::close},
      {"start_dragging", Service::start_dragging},
      {"toggle_maximize", Service::toggle_maximize},
      {"open_url", Service::open_url},
  }};
  if (!call_name.starts_with(kServicePrefix)) return std::nullopt;
  const auto name = call_name.substr(kServicePrefix.size());
  for (const auto& [n, service] : kPermitted) {
    if (n == name) return service;
  }
  return std::nullopt;
}

std::string refusal(std::string_view call_name) {
  auto name = call_name;
  if (name.starts_with(kServicePrefix)) name.remove_prefix(kServicePrefix.size());
  return "shell service '" + std::string(name) + "' is not permitted";
}

krv::Result<void> check_openable_url(std::string_view url) {
  const auto refuse = [&] {
    return krv::Error("refusing to open '" + std::string(url) +
                      "': only http, https, mailto and tel addresses are opened");
  };
  for (const char c : url) {
    // The cast keeps bytes of 0x80 and above from turning negative where char is signed, which
    // would count them as below 0x20 and refuse them.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return refuse();
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return refuse();
  std::string scheme(url.substr(0, colon));
  // Only ASCII letters are folded, so "HTTPS:" passes as "https:" whatever the locale.
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//") || rest.size() == 2) return refuse();
    return {};
  }
  if ((scheme == "mailto" || scheme == "tel") && !rest.empty()) return {};
  return refuse();
}

}  // namespace calvane::shell
