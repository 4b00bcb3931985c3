// DNS-SD over multicast DNS, with the responder and the browser embedded in the
// process (no daemon, no D-Bus). A responder holds the sockets and the cache;
// on it, one registration publishes one service instance on a fixed set of
// interfaces, and one browser follows the instances of a type for as long as it
// lives. A registration and a browse that share a responder read each packet
// on the link once.
//
// The classes may be used from any thread; their callbacks run on the DNS-SD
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

// How long other hosts keep a registration's address records without hearing
// them again. Browsers ask again before that; a host that stops answering (its
// process killed, no goodbye) leaves their caches, and so their entries, this
// long after its last answer at most.
inline constexpr std::chrono::seconds kDnsSdAddressLifetime{8};

// One mDNS responder: sockets on the interfaces, a cache, and the host name
// under which a registration's address records are published. It publishes
// nothing by itself. Lives as long as the last registration or browser on it.
class DnsSdResponder {
 public:
  // A responder under `host_name` on every interface that qualifies for
  // multicast, including those that come up later, or on exactly `interfaces`
  // (names) when given. Fails when the sockets cannot be opened (for instance
  // when UDP port 5353 is held by a stack that does not share it).
  static Result<std::shared_ptr<DnsSdResponder>> New(
      const std::string& host_name, const std::vector<std::string>& interfaces = {});

  // Stops the responder.
  ~DnsSdResponder();

  DnsSdResponder(const DnsSdResponder&) = delete;
  DnsSdResponder& operator=(const DnsSdResponder&) = delete;

  struct State;

 private:
  friend class DnsSdRegistration;
  friend class DnsSdBrowser;
  explicit DnsSdResponder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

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

  // The same on `responder`, under the responder's host name (renamed with the
  // instance on a collision). The service is announced on every interface of
  // the responder, the host's address records on `interfaces` only. At most
  // one registration lives on a responder at a time; a second fails.
  static Result<std::unique_ptr<DnsSdRegistration>> New(
      std::shared_ptr<DnsSdResponder> responder, const std::string& instance,
      const std::string& type, const std::string& domain, uint16_t port,
      const std::vector<DnsSdInterface>& interfaces);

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

// A long-lived browse of one service type: it keeps the instances that the
// network announces in its cache, refreshes their records before they expire
// and drops them on a goodbye or when they expire unanswered, so that the
// network is asked again only for what is about to expire.
class DnsSdBrowser {
 public:
  // Called on the DNS-SD thread. Must not block and must not call into this
  // layer.
  using EntryHandler = std::function<void(DnsSdEntry)>;

  // What a watch holds: while it lives, its handler runs; destroying it stops
  // the handler (no call runs afterwards). Not copyable.
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class DnsSdBrowser;
    Watch(DnsSdBrowser& browser, uint64_t id, bool goodbyes)
        : browser_(browser), id_(id), goodbyes_(goodbyes) {}
    DnsSdBrowser& browser_;
    const uint64_t id_;
    const bool goodbyes_;
  };

  // A browser on every interface that qualifies for multicast, including those
  // that come up later, with an empty cache. Fails when the sockets cannot be
  // opened (for instance when UDP port 5353 is held by a stack that does not
  // share it).
  static Result<std::unique_ptr<DnsSdBrowser>> New();

  // A browser on `responder`, sharing its sockets and cache.
  static Result<std::unique_ptr<DnsSdBrowser>> New(std::shared_ptr<DnsSdResponder> responder);

  // Starts looking for instances of `type` in `domain`; runs until the browser
  // is destroyed. At most one browse per browser.
  Status Browse(const std::string& type, const std::string& domain);

  // Hands `on_entry` each instance that has an IPv4 address now, and then each
  // instance as its first IPv4 address resolves (about 250 ms after it, so that
  // the addresses from other interfaces join it), once per instance, until the
  // watch is destroyed. Instances that resolve to IPv6 addresses only are never
  // reported. The browser must outlive the watch.
  std::unique_ptr<Watch> WatchEntries(EntryHandler on_entry);

  // Hands `on_goodbye` each instance that leaves with a goodbye (its records
  // withdrawn by its responder), with the addresses it had, until the watch is
  // destroyed. An instance that leaves because its records expired unanswered
  // (its host cut off or its process killed) is not reported: its addresses
  // expire first, kDnsSdAddressLifetime after its last answer, and the
  // instance much later, where a goodbye takes them together. The browser
  // must outlive the watch.
  std::unique_ptr<Watch> WatchGoodbyes(EntryHandler on_goodbye);

  // The instances that have an IPv4 address now, with the addresses they have;
  // with `lapsed_within`, also each instance whose addresses all expired
  // unanswered less than that long ago (at most a minute) while its
  // announcement is still held, with the addresses it had. An instance that
  // left with a goodbye is never among them.
  std::vector<DnsSdEntry> Entries(std::chrono::steady_clock::duration lapsed_within = {});

  // Ends the browse and releases the sockets.
  ~DnsSdBrowser();

  DnsSdBrowser(const DnsSdBrowser&) = delete;
  DnsSdBrowser& operator=(const DnsSdBrowser&) = delete;

  struct State;

 private:
  explicit DnsSdBrowser(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
