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

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "platform/log.hpp"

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
  AvahiServer* server = avahi_server_new(pollApi(), &config, callback, userdata, error);
  avahi_server_config_free(&config);
  return server;
}

AvahiAddress avahiAddressOf(const address_v4& ip) {
  AvahiAddress address{};
  address.proto = AVAHI_PROTO_INET;
  address.data.ipv4.address = htonl(ip.to_uint());
  return address;
}

}  // namespace

// ---- registration ----

struct DnsSdRegistration::State {
  std::string instance, type, domain;
  uint16_t port = 0;
  std::vector<DnsSdInterface> interfaces;
  AvahiServer* server = nullptr;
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

// Adds the service and the host records to the (empty) group and commits it.
int publish(AvahiServer* server, DnsSdRegistration::State& state) {
  int result =
      avahi_server_add_service(server, state.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                               AVAHI_PUBLISH_NO_COOKIE, state.instance.c_str(), state.type.c_str(),
                               state.domain.c_str(), nullptr, state.port, nullptr);
  for (const auto& ifc : state.interfaces) {
    for (const auto& ip : ifc.IPv4) {
      if (result < 0) return result;
      AvahiAddress address = avahiAddressOf(ip);
      result = avahi_server_add_address(server, state.group, ifc.Index, AVAHI_PROTO_INET,
                                        AVAHI_PUBLISH_NO_REVERSE,
                                        avahi_server_get_host_name_fqdn(server), &address);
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

// May run inside avahi_server_new, before State::server is set: use `server`.
void onRegistrationServer(AvahiServer* server, AvahiServerState server_state, void* userdata) {
  auto& state = *static_cast<DnsSdRegistration::State*>(userdata);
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

}  // namespace

DnsSdRegistration::DnsSdRegistration(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<DnsSdRegistration>> DnsSdRegistration::New(
    const std::string& instance, const std::string& type, const std::string& domain, uint16_t port,
    const std::vector<DnsSdInterface>& interfaces) {
  if (dnsSdThread() == nullptr) return noThread();
  auto state = std::make_unique<State>();
  state->instance = instance;
  state->type = type;
  state->domain = domain;
  state->port = port;
  state->interfaces = interfaces;
  std::vector<std::string> names;
  for (const auto& ifc : interfaces) names.push_back(ifc.Name);

  int error = AVAHI_OK;
  onDnsSdThread([&] {
    state->server = newServer(instance.c_str(), names, onRegistrationServer, state.get(), &error);
    if (state->server != nullptr && state->failure != AVAHI_OK) {
      error = state->failure;
      avahi_server_free(state->server);
      state->server = nullptr;
    }
  });
  if (state->server == nullptr) return avahiError(error);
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
    avahi_server_free(state_->server);
  });
}

// ---- browsing ----

struct DnsSdBrowser::State {
  struct Instance {
    std::vector<address_v4> ipv4;
    bool reported = false;
    AvahiTimeout* settle = nullptr;
  };
  // What a resolver, record browser or timeout reports on.
  struct Lookup {
    State* state;
    std::string instance;
  };

  AvahiServer* server = nullptr;
  AvahiSServiceBrowser* browser = nullptr;
  std::string type, domain;
  EntryHandler on_entry;
  std::map<std::string, Instance> instances;
  std::set<std::pair<AvahiIfIndex, std::string>> resolving;     // (interface, instance)
  std::set<std::pair<AvahiIfIndex, std::string>> host_lookups;  // (interface, host name)
  std::vector<AvahiSServiceResolver*> resolvers;
  std::vector<AvahiSRecordBrowser*> record_browsers;
  std::vector<std::unique_ptr<Lookup>> lookups;

  Lookup* lookupFor(const std::string& instance) {
    lookups.push_back(std::make_unique<Lookup>(Lookup{this, instance}));
    return lookups.back().get();
  }
};

namespace {

using BrowserState = DnsSdBrowser::State;

void onSettled(AvahiTimeout*, void* userdata) {
  auto& lookup = *static_cast<BrowserState::Lookup*>(userdata);
  auto& instance = lookup.state->instances[lookup.instance];
  instance.reported = true;
  lookup.state->on_entry(DnsSdEntry{lookup.instance, instance.ipv4});
}

void addAddress(BrowserState::Lookup& lookup, const address_v4& ip) {
  BrowserState& state = *lookup.state;
  auto& instance = state.instances[lookup.instance];
  if (instance.reported) return;
  if (std::find(instance.ipv4.begin(), instance.ipv4.end(), ip) == instance.ipv4.end()) {
    instance.ipv4.push_back(ip);
  }
  if (instance.settle == nullptr) {
    timeval when{};
    avahi_elapse_time(&when, kSettleMilliseconds, 0);
    instance.settle = pollApi()->timeout_new(pollApi(), &when, onSettled, &lookup);
  }
}

void onHostRecord(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                  AvahiRecord* record, AvahiLookupResultFlags, void* userdata) {
  if (event != AVAHI_BROWSER_NEW || record == nullptr || record->key->type != AVAHI_DNS_TYPE_A) {
    return;
  }
  addAddress(*static_cast<BrowserState::Lookup*>(userdata),
             address_v4(ntohl(record->data.a.address.address)));
}

// A resolver reports one address only, so every A record of the instance's host
// on that interface is looked up as well.
void onResolved(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                AvahiResolverEvent event, const char*, const char*, const char*,
                const char* host_name, const AvahiAddress* address, uint16_t, AvahiStringList*,
                AvahiLookupResultFlags, void* userdata) {
  auto& lookup = *static_cast<BrowserState::Lookup*>(userdata);
  BrowserState& state = *lookup.state;
  if (event != AVAHI_RESOLVER_FOUND || address == nullptr || address->proto != AVAHI_PROTO_INET) {
    return;
  }
  addAddress(lookup, address_v4(ntohl(address->data.ipv4.address)));
  if (host_name == nullptr || !state.host_lookups.emplace(interface, host_name).second) return;
  AvahiKey* key = avahi_key_new(host_name, AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A);
  if (key == nullptr) return;
  AvahiSRecordBrowser* records =
      avahi_s_record_browser_new(state.server, interface, AVAHI_PROTO_INET, key,
                                 AVAHI_LOOKUP_USE_MULTICAST, onHostRecord, &lookup);
  avahi_key_unref(key);
  if (records != nullptr) state.record_browsers.push_back(records);
}

void onService(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* userdata) {
  auto& state = *static_cast<BrowserState*>(userdata);
  if (event != AVAHI_BROWSER_NEW || name == nullptr) return;
  if (state.instances[name].reported || !state.resolving.emplace(interface, name).second) return;
  AvahiSServiceResolver* resolver = avahi_s_service_resolver_new(
      state.server, interface, protocol, name, type, domain, AVAHI_PROTO_INET, AvahiLookupFlags(0),
      onResolved, state.lookupFor(name));
  if (resolver != nullptr) state.resolvers.push_back(resolver);
}

void ignoreServerState(AvahiServer*, AvahiServerState, void*) {}

}  // namespace

DnsSdBrowser::DnsSdBrowser(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<DnsSdBrowser>> DnsSdBrowser::New() {
  if (dnsSdThread() == nullptr) return noThread();
  auto state = std::make_unique<State>();
  int error = AVAHI_OK;
  onDnsSdThread(
      [&] { state->server = newServer(nullptr, {}, ignoreServerState, nullptr, &error); });
  if (state->server == nullptr) return avahiError(error);
  return std::unique_ptr<DnsSdBrowser>(new DnsSdBrowser(std::move(state)));
}

Status DnsSdBrowser::Browse(const std::string& type, const std::string& domain,
                            EntryHandler on_entry) {
  if (state_->browser != nullptr) return InvalidArgument("a browse is already running");
  state_->type = type;
  state_->domain = domain;
  state_->on_entry = std::move(on_entry);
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

DnsSdBrowser::~DnsSdBrowser() {
  onDnsSdThread([&] {
    for (auto& [name, instance] : state_->instances) {
      if (instance.settle != nullptr) pollApi()->timeout_free(instance.settle);
    }
    for (AvahiSRecordBrowser* records : state_->record_browsers)
      avahi_s_record_browser_free(records);
    for (AvahiSServiceResolver* resolver : state_->resolvers)
      avahi_s_service_resolver_free(resolver);
    if (state_->browser != nullptr) avahi_s_service_browser_free(state_->browser);
    avahi_server_free(state_->server);
  });
}

}  // namespace platform
