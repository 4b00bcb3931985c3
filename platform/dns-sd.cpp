#include "platform/dns-sd.hpp"

#include <arpa/inet.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <avahi-core/rr.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "platform/log.hpp"
#include "platform/random.hpp"

namespace platform {

namespace {

using boost::asio::ip::address_v4;

constexpr unsigned kSettleMilliseconds = 250;

// Avahi's own messages: warnings and errors only, each text once per process,
// since every browse starts a responder of its own and would repeat them. The
// warning about another mDNS stack on the host is left out: the registration
// and each browse are two stacks of this very process, so it would always come.
void logAvahi(AvahiLogLevel level, const char* text) {
  if (level > AVAHI_LOG_WARN) return;
  std::string_view message(text);
  if (message.find("Detected another") != std::string_view::npos) return;
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  {
    std::lock_guard lock(mutex);
    if (!seen.emplace(message).second) return;
  }
  Logf("[ DNS-SD] Avahi: {}\n", message);
}

// The one thread on which every responder of the process runs; null when it
// could not be started.
AvahiThreadedPoll* dnsSdThread() {
  static AvahiThreadedPoll* poll = [] {
    avahi_set_log_function(logAvahi);
    // Avahi draws the random parts of its delays (when a cache entry is
    // refreshed, when an answer or a query goes out) from rand(). Unseeded,
    // every node on the link draws the same ones, so all of them refresh the
    // same records in the same millisecond, and none hears another's query
    // in time to leave its own out.
    std::srand(static_cast<unsigned>(Random64()));
    AvahiThreadedPoll* p = avahi_threaded_poll_new();
    if (p != nullptr && avahi_threaded_poll_start(p) < 0) {
      avahi_threaded_poll_free(p);
      p = nullptr;
    }
    return p;
  }();
  return poll;
}

const AvahiPoll* pollApi() { return avahi_threaded_poll_get(dnsSdThread()); }

// Every call into Avahi runs on its thread. Holding the thread's lock is not
// enough from another thread: a socket watch added while the thread is polling
// trips an assertion when it dispatches the events of that poll. So a call is
// handed over as an immediate timeout and awaited. Callbacks already run there.
void onDnsSdThread(const std::function<void()>& job) {
  struct Call {
    const std::function<void()>& job;
    std::promise<void> done;
  } call{job, {}};
  auto run = [](AvahiTimeout* timeout, void* userdata) {
    auto& call = *static_cast<Call*>(userdata);
    pollApi()->timeout_free(timeout);
    call.job();
    call.done.set_value();
  };
  std::future<void> done = call.done.get_future();
  avahi_threaded_poll_lock(dnsSdThread());
  timeval now{};
  avahi_elapse_time(&now, 0, 0);
  pollApi()->timeout_new(pollApi(), &now, run, &call);
  avahi_threaded_poll_unlock(dnsSdThread());
  done.wait();
}

// The receive buffer asked for each of a responder's UDP sockets. Every open
// lookup of a browse asks the link again 1, 3, 7 … 127, 255 s after it opened,
// so on a link of many nodes started together every node asks about every peer
// within the same second, and every socket on the link receives every packet of
// that burst. The default buffer (about 200 KB of queued datagrams, a few
// hundred small packets) overflowed there at 48 nodes, and the answers lost with
// it were the refreshes that keep peers' short-lived address records.
constexpr int kMdnsReceiveBuffer = 1 << 20;

// Above the system's ceiling (net.core.rmem_max) only with CAP_NET_ADMIN;
// otherwise as much as the ceiling allows.
void enlargeReceiveBuffer(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) return;
  int size = kMdnsReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// The poll that responders are given: the DNS-SD thread's, but every socket
// that a responder watches gets the larger receive buffer first.
AvahiWatch* watchEnlarged(const AvahiPoll* api, int fd, AvahiWatchEvent event,
                          AvahiWatchCallback callback, void* userdata) {
  enlargeReceiveBuffer(fd);
  return pollApi()->watch_new(api, fd, event, callback, userdata);
}

const AvahiPoll* serverPollApi() {
  static const AvahiPoll api = [] {
    AvahiPoll copy = *pollApi();
    copy.watch_new = watchEnlarged;
    return copy;
  }();
  return &api;
}

Error avahiError(int code) { return Unavailable(avahi_strerror(code)); }

Error noThread() { return Unavailable("the DNS-SD thread could not be started"); }

// A responder that announces nothing of its own: no host records, no
// workstation or domain entries, IPv4 only. `host_name` null keeps the
// machine's; an empty `interfaces` allows every interface.
AvahiServer* newServer(const char* host_name, const std::vector<std::string>& interfaces,
                       AvahiServerCallback callback, void* userdata, int* error) {
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  if (host_name != nullptr) config.host_name = avahi_strdup(host_name);
  config.use_ipv4 = 1;
  config.use_ipv6 = 0;
  config.publish_addresses = 0;
  config.publish_domain = 0;
  config.publish_aaaa_on_ipv4 = 0;
  config.publish_hinfo = 0;
  config.publish_workstation = 0;
  config.add_service_cookie = 0;
  config.enable_wide_area = 0;
  config.enable_reflector = 0;
  config.disallow_other_stacks = 0;
  for (const auto& name : interfaces) {
    config.allow_interfaces = avahi_string_list_add(config.allow_interfaces, name.c_str());
  }
  AvahiServer* server = avahi_server_new(serverPollApi(), &config, callback, userdata, error);
  avahi_server_config_free(&config);
  return server;
}

}  // namespace

// ---- responder ----

struct DnsSdResponder::State {
  AvahiServer* server = nullptr;
  // The registration on this responder, if any; used on the DNS-SD thread only.
  DnsSdRegistration::State* registration = nullptr;
};

// ---- registration ----

struct DnsSdRegistration::State {
  std::string instance, type, domain;
  uint16_t port = 0;
  std::vector<DnsSdInterface> interfaces;
  std::shared_ptr<DnsSdResponder> responder;
  AvahiServer* server = nullptr;  // the responder's
  AvahiSEntryGroup* group = nullptr;
  bool withdrawn = false;
  int failure = AVAHI_OK;
  AvahiTimeout* rename = nullptr;  // a pending renameAfterCollision

  // Stops what would still change the registration.
  void Withdraw() {
    withdrawn = true;
    if (rename != nullptr) pollApi()->timeout_free(rename);
    rename = nullptr;
  }
};

namespace {

// The host's A record on one interface, as avahi_server_add_address makes it
// (unique, no reverse entry) but with a short lifetime: browsers then hear from
// the host every few seconds, and lose it that soon after it stops answering.
int addAddressRecord(AvahiServer* server, AvahiSEntryGroup* group, int interface,
                     const address_v4& ip) {
  AvahiRecord* record =
      avahi_record_new_full(avahi_server_get_host_name_fqdn(server), AVAHI_DNS_CLASS_IN,
                            AVAHI_DNS_TYPE_A, kDnsSdAddressLifetime.count());
  if (record == nullptr) return AVAHI_ERR_NO_MEMORY;
  record->data.a.address.address = htonl(ip.to_uint());
  int result = avahi_server_add(
      server, group, interface, AVAHI_PROTO_INET,
      AvahiPublishFlags(AVAHI_PUBLISH_UNIQUE | AVAHI_PUBLISH_ALLOW_MULTIPLE), record);
  avahi_record_unref(record);
  return result;
}

// Adds the service (on every interface of the responder: a service added per
// interface index is withdrawn on one interface only) and the host records on
// each of the registration's interfaces to the (empty) group and commits it.
int publish(AvahiServer* server, DnsSdRegistration::State& state) {
  int result =
      avahi_server_add_service(server, state.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                               AVAHI_PUBLISH_NO_COOKIE, state.instance.c_str(), state.type.c_str(),
                               state.domain.c_str(), nullptr, state.port, nullptr);
  for (const auto& ifc : state.interfaces) {
    for (const auto& ip : ifc.IPv4) {
      if (result < 0) return result;
      result = addAddressRecord(server, state.group, ifc.Index, ip);
    }
  }
  if (result < 0) return result;
  return avahi_s_entry_group_commit(state.group);
}

// Moves the registration to the next alternative names: the instance's, and the
// host name's, since the group's address records may be what collided. Runs
// after the collision's own callback has returned, as a timeout on the DNS-SD
// thread; the records are published again once the server runs under the new
// host name (onRegistrationServer).
void renameAfterCollision(AvahiTimeout* timeout, void* userdata) {
  auto& state = *static_cast<DnsSdRegistration::State*>(userdata);
  pollApi()->timeout_free(timeout);
  state.rename = nullptr;
  if (state.withdrawn) return;
  char* instance = avahi_alternative_service_name(state.instance.c_str());
  Logf("[ DNS-SD] 实例名 {} 已被其它主机占用, 改用 {}\n", Escaped{state.instance},
       Escaped{instance});
  state.instance = instance;
  avahi_free(instance);
  avahi_s_entry_group_reset(state.group);
  char* host = avahi_alternative_host_name(avahi_server_get_host_name(state.server));
  int result = avahi_server_set_host_name(state.server, host);
  avahi_free(host);
  if (result < 0) state.failure = result;
}

// Another responder holds a name of ours (found while probing, or later when
// its records conflict with established ones).
void onGroupState(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState group_state,
                  void* userdata) {
  auto& state = *static_cast<DnsSdRegistration::State*>(userdata);
  if (state.withdrawn || group_state != AVAHI_ENTRY_GROUP_COLLISION || state.rename != nullptr) {
    return;
  }
  timeval now{};
  avahi_elapse_time(&now, 0, 0);
  state.rename = pollApi()->timeout_new(pollApi(), &now, renameAfterCollision, &state);
}

// The registration's part of a change of its responder's state.
void onRegistrationServer(AvahiServer* server, AvahiServerState server_state,
                          DnsSdRegistration::State& state) {
  if (state.withdrawn) return;
  if (server_state == AVAHI_SERVER_RUNNING) {
    if (state.group == nullptr) {
      state.group = avahi_s_entry_group_new(server, onGroupState, &state);
      if (state.group == nullptr) {
        state.failure = avahi_server_errno(server);
        return;
      }
    }
    if (avahi_s_entry_group_is_empty(state.group)) {
      int result = publish(server, state);
      if (result < 0) state.failure = result;
    }
  } else if (server_state == AVAHI_SERVER_REGISTERING) {
    // The host name is being (re)established; the records follow once it runs.
    if (state.group != nullptr) avahi_s_entry_group_reset(state.group);
  } else if (server_state == AVAHI_SERVER_COLLISION) {
    // The server's own host records collided: it stays in this state until it
    // is given another name.
    if (state.group != nullptr) avahi_s_entry_group_reset(state.group);
    char* host = avahi_alternative_host_name(avahi_server_get_host_name(server));
    int result = avahi_server_set_host_name(server, host);
    avahi_free(host);
    if (result < 0) state.failure = result;
  } else if (server_state == AVAHI_SERVER_FAILURE) {
    state.failure = avahi_server_errno(server);
  }
}

// May run inside avahi_server_new, before State::server is set: use `server`.
void onResponderServer(AvahiServer* server, AvahiServerState server_state, void* userdata) {
  auto& responder = *static_cast<DnsSdResponder::State*>(userdata);
  if (responder.registration != nullptr) {
    onRegistrationServer(server, server_state, *responder.registration);
  }
}

}  // namespace

DnsSdResponder::DnsSdResponder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::shared_ptr<DnsSdResponder>> DnsSdResponder::New(
    const std::string& host_name, const std::vector<std::string>& interfaces) {
  if (dnsSdThread() == nullptr) return noThread();
  auto state = std::make_unique<State>();
  int error = AVAHI_OK;
  onDnsSdThread([&] {
    state->server = newServer(host_name.empty() ? nullptr : host_name.c_str(), interfaces,
                              onResponderServer, state.get(), &error);
  });
  if (state->server == nullptr) return avahiError(error);
  return std::shared_ptr<DnsSdResponder>(new DnsSdResponder(std::move(state)));
}

DnsSdResponder::~DnsSdResponder() {
  onDnsSdThread([&] { avahi_server_free(state_->server); });
}

DnsSdRegistration::DnsSdRegistration(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<DnsSdRegistration>> DnsSdRegistration::New(
    const std::string& instance, const std::string& type, const std::string& domain, uint16_t port,
    const std::vector<DnsSdInterface>& interfaces) {
  std::vector<std::string> names;
  for (const auto& ifc : interfaces) names.push_back(ifc.Name);
  auto responder = DnsSdResponder::New(instance, names);
  if (!responder.ok()) return responder.error();
  return New(std::move(*responder), instance, type, domain, port, interfaces);
}

Result<std::unique_ptr<DnsSdRegistration>> DnsSdRegistration::New(
    std::shared_ptr<DnsSdResponder> responder, const std::string& instance, const std::string& type,
    const std::string& domain, uint16_t port, const std::vector<DnsSdInterface>& interfaces) {
  auto state = std::make_unique<State>();
  state->instance = instance;
  state->type = type;
  state->domain = domain;
  state->port = port;
  state->interfaces = interfaces;
  state->server = responder->state_->server;
  state->responder = std::move(responder);

  int error = AVAHI_OK;
  onDnsSdThread([&] {
    DnsSdResponder::State& shared = *state->responder->state_;
    if (shared.registration != nullptr) {
      error = AVAHI_ERR_COLLISION;
      return;
    }
    shared.registration = state.get();
    // A running responder publishes at once; one still establishing itself
    // reports RUNNING later.
    onRegistrationServer(state->server, avahi_server_get_state(state->server), *state);
    if (state->failure != AVAHI_OK) {
      error = state->failure;
      shared.registration = nullptr;
      state->Withdraw();
      if (state->group != nullptr) avahi_s_entry_group_free(state->group);
      state->group = nullptr;
    }
  });
  if (error != AVAHI_OK) return avahiError(error);
  return std::unique_ptr<DnsSdRegistration>(new DnsSdRegistration(std::move(state)));
}

void DnsSdRegistration::Withdraw() {
  onDnsSdThread([&] {
    state_->Withdraw();
    if (state_->group != nullptr) avahi_s_entry_group_free(state_->group);
    state_->group = nullptr;
  });
}

DnsSdRegistration::~DnsSdRegistration() {
  onDnsSdThread([&] {
    state_->Withdraw();
    if (state_->group != nullptr) avahi_s_entry_group_free(state_->group);
    state_->group = nullptr;
    state_->responder->state_->registration = nullptr;
  });
  // The responder (when this was its last user) stops here, off the DNS-SD thread.
}

// ---- browsing ----

// What the browse knows, all of it used on the DNS-SD thread only. An instance
// is announced per interface (a PTR record); each announcement resolves once to
// a host name on that interface, whose A records give the addresses.
// Announcements and hosts live while the network keeps them in the cache, so
// their lookups stay open and refresh what is about to expire; the service
// record, once it has named the host, is not followed further (see onResolved).
struct DnsSdBrowser::State {
  struct Host {
    State* state;
    AvahiIfIndex interface;
    std::string name;
    AvahiSRecordBrowser* records = nullptr;
    std::vector<address_v4> ipv4{};
    std::set<std::string> instances{};  // whose announcements resolved to this host
  };
  struct Announcement {
    State* state;
    AvahiIfIndex interface;
    std::string instance;
    AvahiSServiceResolver* resolver = nullptr;
    Host* host = nullptr;
  };
  struct Instance {
    State* state;
    std::string name;
    bool settled = false;  // reported to the watches that were there
    AvahiTimeout* settle = nullptr;
    std::vector<address_v4> ipv4{};  // as of the last change
  };
  // An instance whose last address went, while its announcement is still
  // held: a moment ago, as a goodbye's announcement may be about to go with
  // it; or longer, as when its addresses lapsed unanswered.
  struct Faded {
    std::vector<address_v4> ipv4;
    std::chrono::steady_clock::time_point when;
  };

  std::shared_ptr<DnsSdResponder> responder;
  AvahiServer* server = nullptr;  // the responder's
  AvahiSServiceBrowser* browser = nullptr;
  std::map<std::pair<std::string, AvahiIfIndex>, std::unique_ptr<Announcement>> announcements;
  std::map<std::pair<AvahiIfIndex, std::string>, std::unique_ptr<Host>> hosts;
  std::map<std::string, std::unique_ptr<Instance>> instances;
  std::map<uint64_t, EntryHandler> watches;
  std::map<uint64_t, EntryHandler> goodbye_watches;
  uint64_t next_watch = 0;
  std::map<std::string, Faded> faded;

  // The instance's IPv4 addresses on all interfaces, without repeats.
  DnsSdEntry entryOf(const std::string& instance) const {
    DnsSdEntry entry{instance, {}};
    for (auto it = announcements.lower_bound({instance, AVAHI_IF_UNSPEC});
         it != announcements.end() && it->first.first == instance; ++it) {
      const Announcement& announcement = *it->second;
      if (announcement.host == nullptr) continue;
      for (const auto& ip : announcement.host->ipv4) {
        if (std::find(entry.IPv4.begin(), entry.IPv4.end(), ip) == entry.IPv4.end()) {
          entry.IPv4.push_back(ip);
        }
      }
    }
    return entry;
  }

  void releaseHost(Announcement& announcement) {
    Host* host = announcement.host;
    announcement.host = nullptr;
    if (host == nullptr) return;
    host->instances.erase(announcement.instance);
    if (!host->instances.empty()) return;
    if (host->records != nullptr) avahi_s_record_browser_free(host->records);
    hosts.erase({host->interface, host->name});
  }

  void freeInstance(Instance& instance) {
    if (instance.settle != nullptr) pollApi()->timeout_free(instance.settle);
    instance.settle = nullptr;
  }
};

namespace {

using BrowserState = DnsSdBrowser::State;

void onSettled(AvahiTimeout* timeout, void* userdata) {
  auto& instance = *static_cast<BrowserState::Instance*>(userdata);
  pollApi()->timeout_free(timeout);
  instance.settle = nullptr;
  instance.settled = true;
  DnsSdEntry entry = instance.state->entryOf(instance.name);
  for (auto& [id, on_entry] : instance.state->watches) on_entry(entry);
}

// A goodbye withdraws an instance's announcement and its host's addresses in
// one packet, so the two leave the cache within the same moment; addresses
// that expire unanswered leave it kDnsSdAddressLifetime after the host's last
// answer, long before the announcement, which lives for an hour.
constexpr auto kGoodbyeWindow = std::chrono::seconds(2);

// How long the addresses of an instance that lost them are kept: for telling a
// goodbye (kGoodbyeWindow) and for Entries' lapsed instances.
constexpr auto kFadedKept = std::chrono::minutes(1);

// After any change of an instance's addresses: one that gained its first
// address is reported once it has settled; one that lost its last is forgotten,
// to be reported anew should it come back.
void addressesChanged(BrowserState& state, const std::string& name) {
  std::vector<address_v4> ipv4 = state.entryOf(name).IPv4;
  auto it = state.instances.find(name);
  if (ipv4.empty()) {
    if (it == state.instances.end()) return;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(state.faded,
                  [&](const auto& entry) { return now - entry.second.when > kFadedKept; });
    state.faded[name] = {std::move(it->second->ipv4), now};
    state.freeInstance(*it->second);
    state.instances.erase(it);
    return;
  }
  state.faded.erase(name);
  if (it != state.instances.end()) {
    it->second->ipv4 = std::move(ipv4);
    return;
  }
  auto& instance =
      *state.instances
           .emplace(name,
                    std::make_unique<BrowserState::Instance>(BrowserState::Instance{&state, name}))
           .first->second;
  instance.ipv4 = std::move(ipv4);
  timeval when{};
  avahi_elapse_time(&when, kSettleMilliseconds, 0);
  instance.settle = pollApi()->timeout_new(pollApi(), &when, onSettled, &instance);
}

void onHostRecord(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                  AvahiRecord* record, AvahiLookupResultFlags, void* userdata) {
  if (record == nullptr || record->key->type != AVAHI_DNS_TYPE_A) return;
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  auto& host = *static_cast<BrowserState::Host*>(userdata);
  address_v4 ip(ntohl(record->data.a.address.address));
  auto at = std::find(host.ipv4.begin(), host.ipv4.end(), ip);
  if (event == AVAHI_BROWSER_NEW && at == host.ipv4.end()) host.ipv4.push_back(ip);
  if (event == AVAHI_BROWSER_REMOVE && at != host.ipv4.end()) host.ipv4.erase(at);
  for (const auto& name : host.instances) addressesChanged(*host.state, name);
}

// The resolver is asked for the host name alone; the A records of the
// instance's host on that interface are followed instead, since a resolver
// reports one address only, and they also tell when it goes. Once the host is
// named the resolver is freed: a host name is the instance name (a rename
// changes both, and so comes as a new announcement), and a resolver left open
// keeps asking for the service record for as long as it lives. On a link of
// many nodes started together, the lookups of every node ask again at the same
// moments (1, 3, 7 … 127, 255 s after they opened), and the service records'
// questions and known answers made the largest part of those bursts, which
// overflowed the receivers' sockets and lost the answers that kept the
// addresses fresh.
void onResolved(AvahiSServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                AvahiResolverEvent event, const char*, const char*, const char*,
                const char* host_name, const AvahiAddress*, uint16_t, AvahiStringList*,
                AvahiLookupResultFlags, void* userdata) {
  auto& announcement = *static_cast<BrowserState::Announcement*>(userdata);
  BrowserState& state = *announcement.state;
  if (event != AVAHI_RESOLVER_FOUND || host_name == nullptr) return;
  // Freed here, in its own callback, which touches nothing of it afterwards;
  // its record lookups are only marked and collected by the server later.
  std::string name = host_name;
  avahi_s_service_resolver_free(resolver);
  announcement.resolver = nullptr;
  if (announcement.host != nullptr && announcement.host->name == name) return;
  state.releaseHost(announcement);
  auto& host = state.hosts[{interface, name}];
  if (host == nullptr) {
    host = std::make_unique<BrowserState::Host>(BrowserState::Host{&state, interface, name});
    AvahiKey* key = avahi_key_new(name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A);
    if (key != nullptr) {
      host->records =
          avahi_s_record_browser_new(state.server, interface, AVAHI_PROTO_INET, key,
                                     AVAHI_LOOKUP_USE_MULTICAST, onHostRecord, host.get());
      avahi_key_unref(key);
    }
  }
  host->instances.insert(announcement.instance);
  announcement.host = host.get();
  addressesChanged(state, announcement.instance);
}

// The last announcement of `name` went, when it had the addresses `had` on all
// interfaces (none when they went first): a goodbye when it still had them, or
// they went a moment ago.
void left(BrowserState& state, const std::string& name, std::vector<address_v4> had) {
  auto faded = state.faded.find(name);
  if (had.empty() && faded != state.faded.end() &&
      std::chrono::steady_clock::now() - faded->second.when <= kGoodbyeWindow) {
    had = std::move(faded->second.ipv4);
  }
  if (faded != state.faded.end()) state.faded.erase(faded);
  if (had.empty()) return;  // expired, or never resolved
  DnsSdEntry entry{name, std::move(had)};
  for (auto& [id, on_goodbye] : state.goodbye_watches) on_goodbye(entry);
}

void onService(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* userdata) {
  auto& state = *static_cast<BrowserState*>(userdata);
  if (name == nullptr) return;
  std::pair<std::string, AvahiIfIndex> key{name, interface};
  if (event == AVAHI_BROWSER_NEW) {
    auto& announcement = state.announcements[key];
    if (announcement != nullptr) return;
    announcement = std::make_unique<BrowserState::Announcement>(
        BrowserState::Announcement{&state, interface, name});
    announcement->resolver = avahi_s_service_resolver_new(
        state.server, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
        AvahiLookupFlags(AVAHI_LOOKUP_NO_TXT | AVAHI_LOOKUP_NO_ADDRESS), onResolved,
        announcement.get());
  } else if (event == AVAHI_BROWSER_REMOVE) {
    auto it = state.announcements.find(key);
    if (it == state.announcements.end()) return;
    BrowserState::Announcement& announcement = *it->second;
    std::vector<address_v4> had = state.entryOf(name).IPv4;
    if (announcement.resolver != nullptr) avahi_s_service_resolver_free(announcement.resolver);
    state.releaseHost(announcement);
    state.announcements.erase(it);
    addressesChanged(state, name);
    auto rest = state.announcements.lower_bound({name, AVAHI_IF_UNSPEC});
    if (rest == state.announcements.end() || rest->first.first != name) left(state, name, had);
  }
}

}  // namespace

DnsSdBrowser::DnsSdBrowser(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<DnsSdBrowser>> DnsSdBrowser::New() {
  auto responder = DnsSdResponder::New("");
  if (!responder.ok()) return responder.error();
  return New(std::move(*responder));
}

Result<std::unique_ptr<DnsSdBrowser>> DnsSdBrowser::New(std::shared_ptr<DnsSdResponder> responder) {
  auto state = std::make_unique<State>();
  state->server = responder->state_->server;
  state->responder = std::move(responder);
  return std::unique_ptr<DnsSdBrowser>(new DnsSdBrowser(std::move(state)));
}

Status DnsSdBrowser::Browse(const std::string& type, const std::string& domain) {
  if (state_->browser != nullptr) return InvalidArgument("a browse is already running");
  int error = AVAHI_OK;
  onDnsSdThread([&] {
    state_->browser =
        avahi_s_service_browser_new(state_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                    domain.c_str(), AvahiLookupFlags(0), onService, state_.get());
    if (state_->browser == nullptr) error = avahi_server_errno(state_->server);
  });
  if (state_->browser == nullptr) return avahiError(error);
  return {};
}

std::unique_ptr<DnsSdBrowser::Watch> DnsSdBrowser::WatchEntries(EntryHandler on_entry) {
  uint64_t id = 0;
  onDnsSdThread([&] {
    id = state_->next_watch++;
    for (const auto& [name, instance] : state_->instances) {
      if (instance->settled) on_entry(state_->entryOf(name));
    }
    state_->watches.emplace(id, std::move(on_entry));
  });
  return std::unique_ptr<Watch>(new Watch(*this, id, false));
}

std::unique_ptr<DnsSdBrowser::Watch> DnsSdBrowser::WatchGoodbyes(EntryHandler on_goodbye) {
  uint64_t id = 0;
  onDnsSdThread([&] {
    id = state_->next_watch++;
    state_->goodbye_watches.emplace(id, std::move(on_goodbye));
  });
  return std::unique_ptr<Watch>(new Watch(*this, id, true));
}

DnsSdBrowser::Watch::~Watch() {
  onDnsSdThread([&] {
    (goodbyes_ ? browser_.state_->goodbye_watches : browser_.state_->watches).erase(id_);
  });
}

std::vector<DnsSdEntry> DnsSdBrowser::Entries(std::chrono::steady_clock::duration lapsed_within) {
  std::vector<DnsSdEntry> entries;
  onDnsSdThread([&] {
    for (const auto& [name, instance] : state_->instances) {
      if (instance->settled) entries.push_back(state_->entryOf(name));
    }
    // What faded is there only while its announcement is: a goodbye (and any
    // last announcement's going) takes it out, as does an address's return.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [name, faded] : state_->faded) {
      if (now - faded.when <
              std::min<std::chrono::steady_clock::duration>(lapsed_within, kFadedKept) &&
          !faded.ipv4.empty()) {
        entries.push_back({name, faded.ipv4});
      }
    }
  });
  return entries;
}

DnsSdBrowser::~DnsSdBrowser() {
  onDnsSdThread([&] {
    for (auto& [name, instance] : state_->instances) state_->freeInstance(*instance);
    for (auto& [key, host] : state_->hosts) {
      if (host->records != nullptr) avahi_s_record_browser_free(host->records);
    }
    for (auto& [key, announcement] : state_->announcements) {
      if (announcement->resolver != nullptr) avahi_s_service_resolver_free(announcement->resolver);
    }
    if (state_->browser != nullptr) avahi_s_service_browser_free(state_->browser);
  });
  // The responder (when this was its last user) stops here, off the DNS-SD thread.
}

}  // namespace platform
