/*
 * Turns the comma-separated hosts and ports of a connection string into parallel lists in which
 * names carry their addresses. Both public functions split and classify entries with the same
 * helpers, so the names the first returns are the keys the second looks for in its map. The
 * look-ups happen between the two calls.
 */
#include "platform/db/pg_hosts.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace rollbook::db {
namespace {

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> items;
  for (;;) {
    const std::size_t comma = list.find(',');
    // Empty items are kept ("a,,b" gives three, "" gives one), so positions in the host and port
    // lists still correspond.
    items.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

bool isName(const std::string& host) {
  if (host.empty() || host.starts_with('/') || host.starts_with('@')) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return static_cast<bool>(ec);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (&item != &items.front()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

std::vector<std::string> NamesToLookUp(std::string_view hosts) {
  std::vector<std::string> names;
  for (std::string& host : splitList(hosts))
    if (isName(host) && std::find(names.begin(), names.end(), host) == names.end())
      names.push_back(std::move(host));
  return names;
}

std::optional<HostLists> ExpandHosts(std::string_view hosts, std::string_view ports,
                                     const std::map<std::string, std::vector<std::string>>& addresses) {
  const std::vector<std::string> host_items = splitList(hosts), port_items = splitList(ports);
  const bool port_each = port_items.size() > 1;
  if (port_each && port_items.size() != host_items.size()) return std::nullopt;
  std::vector<std::string> out_hosts, out_addresses, out_ports;
  bool names = false;
  for (std::size_t i = 0; i < host_items.size(); ++i) {
    const std::string& host = host_items[i];
    // One empty address takes an entry that is not a name through the loop below once.
    std::vector<std::string> entry_addresses{std::string()};
    if (isName(host)) {
      names = true;
      auto found = addresses.find(host);
      if (found == addresses.end()) continue;  // not found: left out
      entry_addresses = found->second;
    }
    for (const std::string& address : entry_addresses) {
      out_hosts.push_back(host);
      out_addresses.push_back(address);
      if (port_each) out_ports.push_back(port_items[i]);
    }
  }
  if (!names) return std::nullopt;
  HostLists lists{joined(out_hosts), joined(out_addresses), std::nullopt};
  if (port_each) lists.port = joined(out_ports);
  return lists;
}

}  // namespace rollbook::db
