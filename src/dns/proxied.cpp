// dns.records.set_proxied against the API: the proxy of a name's A record
// switched on or off, everything else about the record kept as it is.
#include <boost/json/object.hpp>

#include "core/format.hpp"
#include "dns/operations.hpp"
#include "dns/planning.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;

Result<bj::value> runSetProxied(const API& api, std::string_view zone, std::string_view name, bool proxied,
                                std::string_view confirm, std::string_view digest) {
  auto found = api.lookup(zone, "A", name);
  if (!found) return fail(found.error());
  if (!found->found) return fail(fmt::format("origin TLS probe: no A record for {}", name));
  const Record& rec = found->record;
  if (rec.Proxied == proxied) return recordOutcome(rec, false);
  if (confirm.empty()) return bj::object{{"dry_run", true}, {"confirm", digest}, {"zone", zone}, {"name", name}};
  if (confirm != digest) return fail(std::string(kConfirmMismatch));
  if (proxied) {
    if (auto ok = api.probe(rec.Content); !ok) return fail(ok.error());
  }
  auto written = api.writeChecked(found->zoneID, &rec, rec.Type, rec.Name, rec.Content, proxied,
                                  proxiedTTL(rec, proxied));
  if (!written) return fail(written.error());
  return recordOutcome(*written, true);
}

}  // namespace zonewarden::dns
