/*
 * Checks how two lists of network interfaces are compared, how a hardware address is written as
 * text, and which interfaces the multicast filter lets through. The comparison works on made-up
 * interfaces, changing one thing per case, while the filter test takes whatever list the call
 * returns.
 */
#include "discovery/register.hpp"

#include <gtest/gtest.h>

#include "discovery/tools.hpp"

namespace {

using platform::NetInterface;

constexpr unsigned kUsual = platform::kInterfaceUp | platform::kInterfaceBroadcast |
                            platform::kInterfaceMulticast | platform::kInterfaceRunning;

NetInterface eth(int index, std::string name, uint8_t last_byte) {
  NetInterface ifc;
  ifc.Index = index;
  ifc.MTU = 1500;
  ifc.Name = std::move(name);
  ifc.HardwareAddr = {0x02, 0x00, 0x5e, 0x10, 0xab, last_byte};
  ifc.Flags = kUsual;
  ifc.Addresses = {boost::asio::ip::make_address("10.77.0.1")};
  return ifc;
}

// IP addresses do not take part in the comparison: clearing them leaves the lists equal, while a
// changed index, name, MTU, flag or hardware address does not.
TEST(IfacesIsEqual, ComparesTheRegisteredFieldsInAnyOrder) {
  const std::vector<NetInterface> before = {eth(2, "eth0", 1), eth(3, "eth1", 2)};
  struct Case {
    const char* change;
    std::function<void(std::vector<NetInterface>&)> apply;
    bool equal;
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, true},
      {"the order", [](auto& ifs) { std::swap(ifs[0], ifs[1]); }, true},
      {"an address", [](auto& ifs) { ifs[0].Addresses.clear(); }, true},
      {"the MTU", [](auto& ifs) { ifs[1].MTU = 9000; }, false},
      {"a flag (down)", [](auto& ifs) { ifs[0].Flags &= ~platform::kInterfaceUp; }, false},
      {"the hardware address", [](auto& ifs) { ifs[0].HardwareAddr.back() = 9; }, false},
      {"no hardware address", [](auto& ifs) { ifs[0].HardwareAddr.clear(); }, false},
      {"the name", [](auto& ifs) { ifs[0].Name = "eth9"; }, false},
      {"the index", [](auto& ifs) { ifs[0].Index = 7; }, false},
      {"one more", [](auto& ifs) { ifs.push_back(eth(4, "eth2", 3)); }, false},
      {"one fewer", [](auto& ifs) { ifs.pop_back(); }, false},
      {"none left", [](auto& ifs) { ifs.clear(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    std::vector<NetInterface> after = before;
    c.apply(after);
    EXPECT_EQ(discovery::ifaces_is_equal(before, after), c.equal) << "changed: " << c.change;
    // Swapping the arguments catches a comparison that walks only one list and so misses an extra
    // interface in the other.
    EXPECT_EQ(discovery::ifaces_is_equal(after, before), c.equal) << "changed: " << c.change;
  }
  EXPECT_TRUE(discovery::ifaces_is_equal({}, {}));
}

TEST(IfacesIsEqual, HardwareAddressText) {
  // Two lower-case hex digits per byte, zero-padded: 0x0f gives "0f", not "f".
  EXPECT_EQ(discovery::hardwareAddrText({0x02, 0x00, 0x5e, 0x10, 0xab, 0x0f}), "02:00:5e:10:ab:0f");
  EXPECT_EQ(discovery::hardwareAddrText({}), "");
}

// An empty list passes, so the test also runs where no interface qualifies.
TEST(GetMulticastNetworkInterfaces, KeepsOnlyUpMulticastNonLoopback) {
  for (const auto& ifc : discovery::getMulticastNetworkInterfaces()) {
    EXPECT_TRUE(ifc.Flags & platform::kInterfaceUp) << ifc.Name;
    EXPECT_TRUE(ifc.Flags & platform::kInterfaceMulticast) << ifc.Name;
    EXPECT_FALSE(ifc.Flags & platform::kInterfaceLoopback) << ifc.Name;
  }
}

}  // namespace
