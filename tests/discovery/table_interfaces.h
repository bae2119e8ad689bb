/*
 * Serves interface listings from an in-memory table that a test may change between calls. Both
 * listings count a call before they look at their failure switch, so refused calls are counted
 * too. Each returns a copy of the table as it stands, so an edit shows up in the next call but not
 * in lists already handed out.
 */
#pragma once
// An interface listing read from a table the test edits.
#include "app/link/discovery/net_interfaces.h"

namespace discovery_test {

class TableInterfaces : public app::NetInterfaceSource {
 public:
  QList<app::NetInterface> table;
  bool adaptersFail = false;
  bool addressesFail = false;
  int adapterCalls = 0;
  int addressCalls = 0;

  std::optional<QList<app::NetInterface>> adapters() override {
    ++adapterCalls;
    if (adaptersFail) return std::nullopt;
    return table;
  }
  // The plain listing knows names and addresses only.
  std::optional<QList<app::NetInterface>> addresses() override {
    ++addressCalls;
    if (addressesFail) return std::nullopt;
    QList<app::NetInterface> plain;
    for (const auto& i : table) {
      app::NetInterface p;
      p.name = i.name;
      p.up = i.up;
      p.ipv4 = i.ipv4;
      plain << p;
    }
    return plain;
  }

  static app::NetInterface iface(const QString& name, const QString& address, int ifType = app::kIfTypeEthernet,
                                 bool gateway = false, const QString& driver = {}, int prefix = 24,
                                 const QString& broadcast = {}) {
    app::NetInterface i;
    i.name = name;
    i.up = true;
    i.ifType = ifType;
    i.hasGateway = gateway;
    i.driver = driver;
    i.description = driver;
    // An empty address gives an interface with no IPv4 entry at all, not an entry with an empty
    // address.
    if (!address.isEmpty()) i.ipv4 << app::NetAddressEntry{address, prefix, broadcast};
    return i;
  }
};

}  // namespace discovery_test
