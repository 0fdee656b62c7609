// dns.records.set_proxied on the API: the proxy of a name's A record
// switched on or off, everything else about the record kept as it is.
#include <boost/json/object.hpp>

#include "core/format.hpp"
#include "dns/api.hpp"

namespace zonewarden::dns {

namespace bj = boost::json;
using core::fail;
using core::Result;

Result<bj::value> API::setProxied(std::string_view zone, std::string_view name, bool proxied,
                                  std::string_view confirm, std::string_view digest) const {
  auto found = lookup(zone, "A", name);
  if (!found) return fail(found.error());
  if (!found->found) return fail(core::format("origin TLS probe: no A record for %s", name));
  const Record& rec = found->record;
  if (rec.Proxied == proxied) return recordOutcome(rec, false);
  if (confirm.empty()) return bj::object{{"dry_run", true}, {"confirm", digest}, {"zone", zone}, {"name", name}};
  if (confirm != digest) return fail(std::string(kConfirmMismatch));
  if (proxied) {
    if (auto ok = probe(rec.Content); !ok) return fail(ok.error());
  }
  auto written = writeChecked(found->zoneID, &rec, rec.Type, rec.Name, rec.Content, proxied, proxied ? 1 : rec.TTL);
  if (!written) return fail(written.error());
  return recordOutcome(*written, true);
}

}  // namespace zonewarden::dns
