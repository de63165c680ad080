// The host list of a connection string, with the host names in it looked up by the service rather than by
// libpq, which would look a name up inside PQconnectPoll and so block the event loop that opens the
// connection. Pure functions over text: the look-ups themselves are the caller's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rollbook::db {

// The names of a comma-separated host list that need a look-up: not a socket directory ("/..."), an abstract
// socket ("@..."), an IPv4 or IPv6 address, or empty (libpq's default socket). Each name once, in order.
std::vector<std::string> NamesToLookUp(std::string_view hosts);

// libpq's host, hostaddr and port lists for `hosts` and `ports` once the names have been looked up
// (`addresses`: the addresses of each name found): a name stands once for each of its addresses, which go to
// hostaddr, and a name not found is left out, so that the other hosts are still tried; the other entries keep
// an empty hostaddr (libpq then uses the host entry). With one port per host, each entry gets its host's
// port; a single port (or none) is left as it is, since it serves every entry. Empty lists when no entry is
// left. nullopt when there is no name in `hosts`, or when the ports are neither one nor one per host (libpq
// reports that).
struct HostLists {
  std::string host, hostaddr;
  std::optional<std::string> port;  // set when the port list changed
};
std::optional<HostLists> ExpandHosts(std::string_view hosts, std::string_view ports,
                                     const std::map<std::string, std::vector<std::string>>& addresses);

}  // namespace rollbook::db
