#include "platform/db/pg_hosts.h"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace rollbook::db {
namespace {

using Names = std::vector<std::string>;

TEST(PgHosts, OnlyNamesAreLookedUpEachOnce) {
  struct Case {
    std::string_view hosts;
    Names want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", {}},
           {"/run/postgresql", {}},
           {"@abstract", {}},
           {"10.0.0.1", {}},
           {"::1", {}},
           {"db1", {"db1"}},
           {"localhost", {"localhost"}},
           {"/run/a,/run/b", {}},
           {"10.0.0.1,db2.internal,/run/pg,db3", {"db2.internal", "db3"}},
           {"db1,db1,db2", {"db1", "db2"}},
           {"db1,,db2", {"db1", "db2"}},
       }) {
    SCOPED_TRACE(c.hosts);
    EXPECT_EQ(NamesToLookUp(c.hosts), c.want);
  }
}

const std::map<std::string, std::vector<std::string>> kFound = {
    {"db1", {"10.0.0.1"}},
    {"db2", {"10.0.0.2", "fd00::2"}},
    {"localhost", {"::1", "127.0.0.1"}},
};

TEST(PgHosts, EachNameStandsForEachOfItsAddressesWithItsHostsPort) {
  struct Case {
    std::string_view hosts, ports;
    std::optional<HostLists> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Nothing to look up: libpq takes the lists as they are.
           {"/run/a,10.0.0.9", "5432,5433", std::nullopt},
           {"", "", std::nullopt},
           // One host, one port: the name once per address; the port serves them all.
           {"localhost", "5432", HostLists{"localhost,localhost", "::1,127.0.0.1", std::nullopt}},
           {"db1", "", HostLists{"db1", "10.0.0.1", std::nullopt}},
           // A list with one port for all.
           {"db1,db2", "5432", HostLists{"db1,db2,db2", "10.0.0.1,10.0.0.2,fd00::2", std::nullopt}},
           // One port per host: each entry keeps its host's port.
           {"db2,/run/pg,db1", "6001,6002,6003",
            HostLists{"db2,db2,/run/pg,db1", "10.0.0.2,fd00::2,,10.0.0.1", "6001,6001,6002,6003"}},
           {"10.0.0.7,db1", "1,2", HostLists{"10.0.0.7,db1", ",10.0.0.1", "1,2"}},
           // A name not found is left out, with its port; the others are still tried.
           {"gone,db1", "1,2", HostLists{"db1", "10.0.0.1", "2"}},
           {"/run/pg,gone", "5432", HostLists{"/run/pg", "", std::nullopt}},
           // Nothing left.
           {"gone", "5432", HostLists{"", "", std::nullopt}},
           // Ports that are neither one nor one per host: left to libpq, which says so.
           {"db1,db2", "1,2,3", std::nullopt},
           {"db1,db2,db1", "1,2", std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.hosts) + " / " + std::string(c.ports));
    auto got = ExpandHosts(c.hosts, c.ports, kFound);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->hostaddr, c.want->hostaddr);
    EXPECT_EQ(got->port, c.want->port);
  }
}

}  // namespace
}  // namespace rollbook::db
