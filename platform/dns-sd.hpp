// DNS-SD over multicast DNS, with the responder and the browser embedded in the
// process (no daemon, no D-Bus). One registration publishes one service instance
// on a fixed set of interfaces; one browser looks for the instances of a type,
// with a cache of its own, so that it only reports what answers now.
//
// Both classes may be used from any thread; their callbacks run on the DNS-SD
// thread. Not copyable.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// An interface on which a registration is published, with the IPv4 addresses
// that its host record announces there.
struct DnsSdInterface {
  int Index = 0;
  std::string Name;
  std::vector<boost::asio::ip::address_v4> IPv4;

  bool operator==(const DnsSdInterface&) const = default;
};

// One instance found by a browse: its name and the IPv4 addresses of its host
// that were known when it was reported, from all interfaces, without repeats.
struct DnsSdEntry {
  std::string Instance;
  std::vector<boost::asio::ip::address_v4> IPv4;
};

// How long the goodbye packets of a withdrawn registration take to go out.
inline constexpr std::chrono::milliseconds kDnsSdGoodbyeTime{300};

class DnsSdRegistration {
 public:
  // Publishes `instance` of `type` in `domain` with `port` and no TXT strings on
  // exactly `interfaces`, under a host name equal to `instance` whose records
  // carry each interface's addresses. Returns at once; the records are
  // established about a second later. When another responder on the link
  // claims the instance name or the host name, even after they were
  // established, the registration goes on under the alternative name that the
  // responder proposes ("name #2", then "name #3" …) and logs the new name.
  // Fails when the responder cannot start
  // (for instance when UDP port 5353 is held by a stack that does not share it)
  // or refuses the records.
  static Result<std::unique_ptr<DnsSdRegistration>> New(
      const std::string& instance, const std::string& type, const std::string& domain,
      uint16_t port, const std::vector<DnsSdInterface>& interfaces);

  // Sends goodbye packets for every record. Wait kDnsSdGoodbyeTime before the
  // registration is destroyed, or another responder that publishes the same
  // records may see its announcements cancelled by late goodbyes.
  void Withdraw();

  // Stops the responder.
  ~DnsSdRegistration();

  DnsSdRegistration(const DnsSdRegistration&) = delete;
  DnsSdRegistration& operator=(const DnsSdRegistration&) = delete;

  struct State;

 private:
  explicit DnsSdRegistration(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class DnsSdBrowser {
 public:
  // Called once per instance, on the DNS-SD thread, about 250 ms after its first
  // IPv4 address resolved (so that addresses from other interfaces join it).
  // Must not block and must not call into this layer.
  using EntryHandler = std::function<void(DnsSdEntry)>;

  // A browser on every interface that qualifies for multicast, including those
  // that come up later, with an empty cache. Fails when the sockets cannot be
  // opened (for instance when UDP port 5353 is held by a stack that does not
  // share it).
  static Result<std::unique_ptr<DnsSdBrowser>> New();

  // Starts looking for instances of `type` in `domain`; runs until the browser
  // is destroyed. Instances that resolve to IPv6 addresses only are not
  // reported. At most one browse per browser.
  Status Browse(const std::string& type, const std::string& domain, EntryHandler on_entry);

  // Ends the browse and releases the sockets; no handler runs afterwards.
  ~DnsSdBrowser();

  DnsSdBrowser(const DnsSdBrowser&) = delete;
  DnsSdBrowser& operator=(const DnsSdBrowser&) = delete;

  struct State;

 private:
  explicit DnsSdBrowser(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
