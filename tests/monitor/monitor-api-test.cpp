/*
 * Sends requests to a running monitor and compares status, headers, body and log lines with what
 * the node's state calls for. A test usually puts blocks, peers, members or transactions straight
 * into the objects behind Monitor(), makes its call, and then reads the reply or those same
 * objects. That state outlives a single call, so tests that expect exact lists clear them first
 * and often again at the end. Log lines are read by capturing stderr around the request, which
 * works because the monitor runs in the test's own process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/tx-pool.hpp"
#include "discovery/membership.hpp"
#include "discovery/peers.hpp"
#include "platform/net.hpp"
#include "platform/random.hpp"
#include "tests/monitor/monitor-server.hpp"
#include "tests/support/chain-builder.hpp"

namespace {

using testing_support::AwaitFound;
using testing_support::ExpectErrorAnswer;
using testing_support::Monitor;
using testing_support::MonitorCall;
using testing_support::MonitorConnection;

constexpr std::string_view kNotFound = "404 page not found";

// Remove takes the hosts to drop, so handing it the current list empties the list.
void clearAdministratorSpecified() {
  Monitor().node.AdministratorSpecifiedNodes.Remove(
      Monitor().node.AdministratorSpecifiedNodes.List());
}

// Forgets every member, active ones included.
void clearMembers() {
  // A pass that sighted nobody turns the active members into vanished ones, which the next call
  // then drops. In the other order the active members would stay.
  Monitor().node.Members.PassEnded({}, discovery::SecondsSinceEpoch());
  Monitor().node.Members.ForgetVanished();
}

// Every route with each class of method: the ones it serves, the ones it
// refuses, and paths that no route or no handler accepts.
TEST(MonitorApi, EveryRouteWithEachClassOfMethod) {
  Monitor();
  // Read once for the whole table: the only blocks posted there are an empty list and null, so the
  // head stays where it is.
  const std::string head = std::to_string(Monitor().chain.HeadUUID()) + "\n";
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // the body; for 4xx the message of the error answer
  };
  // The numbers sit just outside their types: 4294967296 is 2^32, one more than an OwnerID holds,
  // and 18446744073709551616 is 2^64, one more than a UUID holds. Signs are refused even where the
  // value would fit, as in "+0". Method names are case-sensitive, so "post" is not POST. A wrong
  // method gets 405 on /blocks but 404 on /transactions, /peers and /members, while /head and the
  // owner's transactions answer to other methods too.
  const std::vector<Case> cases = {
      {"POST", "/transactions", R"({"OwnerID":4000000001,"Nonce":0,"Data":"t"})", 201, ""},
      {"GET", "/transactions", "", 404, std::string(kNotFound)},
      {"PUT", "/transactions", R"({"OwnerID":1})", 404, std::string(kNotFound)},
      {"post", "/transactions", R"({"OwnerID":1})", 404, std::string(kNotFound)},
      {"GET", "/owners/4000000002/transactions", "", 200, "null\n"},
      {"POST", "/owners/4000000002/transactions", "", 200, "null\n"},
      {"GET", "/owners/abc/transactions", "", 404, std::string(kNotFound)},
      {"GET", "/owners/4294967296/transactions", "", 404, std::string(kNotFound)},
      {"GET", "/owners/", "", 404, std::string(kNotFound)},
      {"GET", "/owners/5", "", 404, std::string(kNotFound)},
      {"GET", "/owners/5/transactions/", "", 404, std::string(kNotFound)},
      {"GET", "/blocks", "", 405, "只支持 POST"},
      {"DELETE", "/blocks", "", 405, "只支持 POST"},
      {"POST", "/blocks", "[]", 200, ""},
      {"POST", "/blocks", "null", 200, ""},
      {"GET", "/blocks/", "", 404, std::string(kNotFound)},
      {"GET", "/blocks/abc", "", 404, std::string(kNotFound)},
      {"GET", "/blocks/-1", "", 404, std::string(kNotFound)},
      {"GET", "/blocks/+0", "", 404, std::string(kNotFound)},
      {"GET", "/blocks/1/2", "", 404, std::string(kNotFound)},
      {"GET", "/blocks/18446744073709551616", "", 404, std::string(kNotFound)},
      {"GET", "/head", "", 200, head},
      {"POST", "/head", "", 200, head},
      {"DELETE", "/head", "", 200, head},
      {"GET", "/peers", "", 200, "null\n"},
      {"POST", "/peers", "[]", 201, ""},
      {"PUT", "/peers", "[]", 404, std::string(kNotFound)},
      {"DELETE", "/peers", "", 404, std::string(kNotFound)},
      {"DELETE", "/peers/198.51.100.9", "", 204, ""},
      {"GET", "/peers/198.51.100.9", "", 404, std::string(kNotFound)},
      {"GET", "/members", "", 200, "[]\n"},
      {"POST", "/members", "", 404, std::string(kNotFound)},
      {"DELETE", "/members", "", 404, std::string(kNotFound)},
      {"DELETE", "/members/vanished", "", 200, "{\"Forgotten\":0}\n"},
      {"GET", "/members/vanished", "", 404, std::string(kNotFound)},
      {"POST", "/members/vanished", "", 404, std::string(kNotFound)},
      {"DELETE", "/members/", "", 404, std::string(kNotFound)},
      {"GET", "/", "", 404, std::string(kNotFound)},
      {"GET", "/head/", "", 404, std::string(kNotFound)},
      {"GET", "/nothing", "", 404, std::string(kNotFound)},
  };
  // The table expects "null" from /peers, "[]" from /members and a count of 0 from the DELETE,
  // which holds only when no peer and no member is left from elsewhere.
  Monitor().node.ActiveNodes.Publish({});
  clearAdministratorSpecified();
  clearMembers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = MonitorCall(c.method, c.target, c.body);
    // Successful answers are compared as a whole, final newline included, while error answers go
    // through the shared check with their message.
    if (c.status >= 400) {
      ExpectErrorAnswer(reply, c.status, c.answer);
    } else {
      EXPECT_EQ(reply.Status, c.status);
      EXPECT_EQ(reply.Body, c.answer);
    }
    // Stored blocks are the answers that carry this header, and no request in the table fetches
    // one.
    EXPECT_FALSE(reply.Has("Cache-Control"));
  }
}

TEST(MonitorApi, BadBodiesAreRefusedWithTheirMessages) {
  struct Case {
    std::string target;
    std::string body;
    std::string message;  // a prefix for "/blocks", whose message carries the decoder's text
  };
  // Each body breaks a rule of its target: an object where a list is due, no text at all, a
  // negative number or a fraction for an unsigned field, or 1e999, which is beyond the range of a
  // double. An empty body is refused although the body "null" is accepted on these routes.
  const std::vector<Case> cases = {
      {"/blocks", "{}", "无效的 JSON (error: "},
      {"/blocks", "", "无效的 JSON (error: "},
      {"/blocks", R"([{"UUID":-5}])", "无效的 JSON (error: "},
      {"/blocks", R"([{"UUID":5,"Timestamp":1e999}])", "无效的 JSON (error: "},
      {"/peers", "{}", "Bad request"},
      {"/peers", "[1,2]", "Bad request"},
      {"/peers", "", "Bad request"},
      {"/transactions", "", "无法解析的 transaction"},
      {"/transactions", R"({"OwnerID":-1})", "无法解析的 transaction"},
      {"/transactions", R"({"Nonce":1.5})", "无法解析的 transaction"},
      {"/transactions", "[]", "无法解析的 transaction"},
  };
  // Taken before the requests, so that the comparison at the end shows that no refused transaction
  // got into the pool.
  auto pooled_before = Monitor().pool.List().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto reply = MonitorCall("POST", c.target, c.body);
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(reply.Body.starts_with(c.message)) << reply.Body;
    // For "/blocks" the bracket opened by the prefix must also be closed at the end of the
    // message. For the other targets the second half is true and the check says nothing.
    EXPECT_TRUE(reply.Body.ends_with(")\n") || c.target != "/blocks") << reply.Body;
  }
  EXPECT_EQ(Monitor().pool.List().size(), pooled_before);
}

TEST(MonitorApi, BlocksInTheirJsonForm) {
  Monitor();
  blockchain::Block with_txs;
  with_txs.Timestamp = 1e21;
  with_txs.MinerAddress = "host-7";
  with_txs.UUID = 18446744073709551557u;
  with_txs.Height = 4294967295u;
  with_txs.ParentUUID = 12345678901234567890u;
  with_txs.AddTransaction({1, 0, "<a href='x'>&\xFF"});
  with_txs.AddTransaction({4294967295u, 4294967295u, "\xE2\x80\xA8"});
  // A detached block can be served without its parent, so the made-up ParentUUID does no harm
  // here.
  Monitor().node.BlockCacheDetached.Store(with_txs);

  // A copy under another UUID, so that both blocks are stored side by side. Its list is emptied
  // after the copy, and the expected JSON then has no "Transactions" key, rather than an empty
  // list. Its timestamp, 1765700000.5, is written without an exponent.
  blockchain::Block empty_list = with_txs;
  empty_list.UUID = 18446744073709551558u;
  empty_list.Timestamp = 1765700000.5;
  empty_list.Transactions.clear();
  Monitor().node.BlockCacheDetached.Store(empty_list);

  struct Case {
    uint64_t uuid;
    std::string json;
  };
  const std::vector<Case> cases = {
      {with_txs.UUID,
       R"({"Timestamp":1e+21,"MinerAddress":"host-7","UUID":18446744073709551557,"Height":4294967295,)"
       R"("ParentUUID":12345678901234567890,"Transactions":[{"OwnerID":1,"Nonce":0,)"
       R"("Data":"\u003ca href='x'\u003e\u0026\ufffd"},{"OwnerID":4294967295,"Nonce":4294967295,)"
       R"("Data":"\u2028"}]})"},
      {empty_list.UUID,
       R"({"Timestamp":1765700000.5,"MinerAddress":"host-7","UUID":18446744073709551558,)"
       R"("Height":4294967295,"ParentUUID":12345678901234567890})"},
  };
  for (const auto& c : cases) {
    auto reply = MonitorCall("GET", "/blocks/" + std::to_string(c.uuid));
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, c.json + "\n");
    // The age is one year in seconds, 365 * 86400 = 31536000.
    EXPECT_EQ(reply.Header("Cache-Control"), "public, immutable, max-age=31536000");
  }
}

TEST(MonitorApi, DetachedBlockIsServedBeforeTheChainedOneAndLeadingZerosCount) {
  // "000" is read as the number 0 and so finds the genesis block. The request is a POST on
  // purpose: fetching a single block is not limited to GET.
  auto genesis = MonitorCall("POST", "/blocks/000");
  EXPECT_EQ(genesis.Status, 200);
  // Only the tail is compared, from the UUID on. The closing brace right after ParentUUID shows
  // that the genesis block is served without a transaction list.
  EXPECT_TRUE(genesis.Body.find(R"("UUID":0,"Height":0,"ParentUUID":0})") != std::string::npos)
      << genesis.Body;

  // The child goes into the cache of chained blocks, below the genesis block, which is looked up
  // under UUID 0.
  auto chained = testing_support::StoreChild(
      Monitor().node.BlockCache, *Monitor().node.BlockCache.Lookup(0), {.miner = "chained"});
  // The copy keeps the UUID, so both caches now hold a block under the same number. The miner is
  // the only difference, and it tells which cache the answer came from.
  blockchain::Block detached = *chained;
  detached.MinerAddress = "detached";
  Monitor().node.BlockCacheDetached.Store(detached);
  auto reply = MonitorCall("GET", "/blocks/" + std::to_string(chained->UUID));
  EXPECT_NE(reply.Body.find(R"("MinerAddress":"detached")"), std::string::npos) << reply.Body;
}

TEST(MonitorApi, PostedBlocksBecomeDetachedUnlessTheCacheHoldsThem) {
  auto chained = testing_support::StoreChild(
      Monitor().node.BlockCache, *Monitor().node.BlockCache.Lookup(0), {.miner = "kept"});
  // Setting the lowest bit makes the number odd, so it can never be 0, the UUID of the genesis
  // block.
  uint64_t fresh_uuid = platform::Random64() | 1;
  // Three blocks in one body: the first has a UUID that the chain's cache already holds, and the
  // other two share the fresh UUID. The later of these is the one expected to be served, although
  // its key is written "uuid". The text after the closing bracket is ignored.
  std::string body = R"([{"UUID":)" + std::to_string(chained->UUID) +
                     R"(,"MinerAddress":"ignored"},{"UUID":)" + std::to_string(fresh_uuid) +
                     R"(,"MinerAddress":"first"},{"uuid":)" + std::to_string(fresh_uuid) +
                     R"(,"MinerAddress":"posted","Transactions":[{"Data":"<\u00e9>"}]}] trailing)";
  auto answer = MonitorCall("POST", "/blocks", body);
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "");

  auto fetched = AwaitFound("/blocks/" + std::to_string(fresh_uuid));
  EXPECT_EQ(fetched.Status, 200);
  EXPECT_EQ(fetched.Header("Cache-Control"), "public, immutable, max-age=31536000");
  EXPECT_NE(fetched.Body.find(R"("MinerAddress":"posted")"), std::string::npos) << fetched.Body;
  EXPECT_NE(fetched.Body.find(R"("Data":"\u003cé\u003e")"), std::string::npos) << fetched.Body;
  // Looked at only once the fresh block of the same body is being served. Before that, a missing
  // entry could merely mean that the post had not been taken in yet.
  EXPECT_FALSE(Monitor().node.BlockCacheDetached.Contains(chained->UUID));
}

TEST(MonitorApi, HeadIsTheBareUuidOfTheHeadBlock) {
  auto& chain = Monitor().chain;
  // The new block is a child of the present head, whatever earlier tests made that to be.
  auto top = testing_support::StoreChild(Monitor().node.BlockCache, *chain.Head(), {});
  // Without the switch the old head would be served and the comparison below would mean nothing,
  // so the test stops here if it fails.
  ASSERT_TRUE(chain.TrySwitchHead(top->UUID));
  auto reply = MonitorCall("GET", "/head");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, std::to_string(top->UUID) + "\n");
  // The answer is out of date as soon as the head moves, so unlike a block it must not be marked
  // as cacheable.
  EXPECT_FALSE(reply.Has("Cache-Control"));
}

TEST(MonitorApi, PeerListMatchesActiveWithAdministratorSpecifiedHosts) {
  struct Case {
    std::vector<std::string> active;
    std::vector<std::string> admin_specified;
    std::string json;
  };
  // Active hosts come first in their published order, followed by the specified hosts that matched
  // none of them, which are not reachable. In the last case three active and three specified hosts
  // with one match give 3 + 3 - 1 = 5 entries.
  const std::vector<Case> cases = {
      {{}, {}, "null"},
      {{"10.0.0.1"},
       {},
       R"([{"Host":"10.0.0.1","AdministratorSpecified":false,"Reachable":true}])"},
      {{},
       {"h<1>"},
       R"([{"Host":"h\u003c1\u003e","AdministratorSpecified":true,"Reachable":false}])"},
      // A host both specified and discovered is active twice: only its first
      // entry is matched with the specified host.
      {{"10.0.0.2", "10.0.0.1", "10.0.0.2"},
       {"host.example", "10.0.0.2", "fe80::1"},
       R"([{"Host":"10.0.0.2","AdministratorSpecified":true,"Reachable":true},)"
       R"({"Host":"10.0.0.1","AdministratorSpecified":false,"Reachable":true},)"
       R"({"Host":"10.0.0.2","AdministratorSpecified":false,"Reachable":true},)"
       R"({"Host":"host.example","AdministratorSpecified":true,"Reachable":false},)"
       R"({"Host":"fe80::1","AdministratorSpecified":true,"Reachable":false}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Hosts are added to the specified list, so those of the previous case must go first.
    // Publishing replaces the active list and needs no such step.
    clearAdministratorSpecified();
    Monitor().node.AdministratorSpecifiedNodes.Add(c.admin_specified);
    Monitor().node.ActiveNodes.Publish(c.active);
    auto reply = MonitorCall("GET", "/peers");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, c.json + "\n");
  }
  Monitor().node.ActiveNodes.Publish({});
  clearAdministratorSpecified();
}

// The membership as discovery passes left it, and what forgetting the vanished
// members leaves: the active ones, listed first, each with every name and
// address it was seen under.
TEST(MonitorApi, MembersAreListedActiveFirstAndForgettingLeavesTheActiveOnes) {
  constexpr uint64_t kAt = 1765700000;
  // One discovery pass: what it sighted and the second at which it ended, which becomes the
  // LastSeen of the members it sighted.
  struct Pass {
    std::vector<discovery::Sighting> listed;
    uint64_t at;
  };
  struct Case {
    const char* what;
    std::vector<Pass> passes;
    std::string members;  // GET /members before the DELETE
    size_t forgotten;
    std::string left;  // GET /members after it
  };
  // Last seen in the pass at kAt + 10. Shared by the cases because node-c is the member that is
  // still active at the end and so survives the DELETE unchanged.
  const std::string node_c =
      R"({"Instances":["node-c"],"Addresses":["10.0.0.3"],"LastSeen":1765700010,"Active":true})";
  const Case cases[] = {
      {"no member", {}, "[]", 0, "[]"},
      {"active only",
       {{{{"node-c", {"10.0.0.3"}}}, kAt + 10}},
       "[" + node_c + "]",
       0,
       "[" + node_c + "]"},
      // node-a is one member under two addresses; an administrator-specified
      // host has no instance, and its name is outside text.
      {"active and vanished",
       {{{{"node-a", {"10.0.0.9"}}, {"", {"h<1>"}}, {"node-c", {"10.0.0.3"}}}, kAt},
        {{{"node-a", {"10.0.0.1"}}, {"node-c", {"10.0.0.3"}}}, kAt + 5},
        {{{"node-c", {"10.0.0.3"}}}, kAt + 10}},
       "[" + node_c +
           R"(,{"Instances":["node-a"],"Addresses":["10.0.0.1","10.0.0.9"],"LastSeen":1765700005,)"
           R"("Active":false},)"
           R"({"Instances":[],"Addresses":["h\u003c1\u003e"],"LastSeen":1765700000,)"
           R"("Active":false}])",
       2,
       "[" + node_c + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearMembers();
    // The passes must be replayed from old to new, as the last one decides who is active.
    for (const Pass& pass : c.passes) Monitor().node.Members.PassEnded(pass.listed, pass.at);
    auto listed = MonitorCall("GET", "/members");
    EXPECT_EQ(listed.Status, 200);
    EXPECT_EQ(listed.Header("Content-Type"), "application/json");
    EXPECT_EQ(listed.Body, c.members + "\n");

    // Started after the GET, so the captured text belongs to the DELETE. Only one capture of
    // stderr can be open at a time, and the matching Get call closes it.
    testing::internal::CaptureStderr();
    auto forgot = MonitorCall("DELETE", "/members/vanished");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(forgot.Status, 200);
    EXPECT_EQ(forgot.Header("Content-Type"), "application/json");
    EXPECT_EQ(forgot.Body, "{\"Forgotten\":" + std::to_string(c.forgotten) + "}\n");
    EXPECT_NE(log.find(" [Monitor] 管理员清除了 " + std::to_string(c.forgotten) + " 个失联节点\n"),
              std::string::npos)
        << log;
    // Asks again over HTTP to see that the members are really gone and not just counted.
    EXPECT_EQ(MonitorCall("GET", "/members").Body, c.left + "\n");
  }
  clearMembers();
}

// An address of this machine that is not a loopback one, if it has any.
std::string ownNonLoopbackAddress() {
  // If the interfaces cannot be read the result is an empty string, which the caller treats like a
  // machine with no such address.
  auto interfaces = platform::NetInterfaces();
  if (!interfaces.ok()) return {};
  for (const auto& ifc : *interfaces) {
    for (const auto& address : ifc.Addresses) {
      // IPv6 addresses are passed over because a link-local one is printed with its zone, and the
      // test below expects zoned text to be kept as a host name.
      if (!address.is_loopback() && address.is_v4()) return address.to_string();
    }
  }
  return {};
}

TEST(MonitorApi, PostedPeersLeaveOutAddressesOfThisMachine) {
  clearAdministratorSpecified();
  std::vector<std::string> posted = {"127.0.0.1",  "::1",       "::ffff:127.0.0.1", "127.0.0.9",
                                     "10.1.1.1",   "10.1.1.1",  "host.example",     "[::1]",
                                     "0127.0.0.1", "fe80::1%lo"};
  std::string own = ownNonLoopbackAddress();
  // The expected list does not mention this address, so it is the same whether or not the machine
  // has one.
  if (!own.empty()) posted.push_back(own);
  std::string body = "[";
  // The comma is left out while the body is still just the opening bracket. Hosts are not escaped,
  // so none of them may hold a quote or a backslash.
  for (const auto& host : posted) body += (body.size() > 1 ? ",\"" : "\"") + host + "\"";
  body += "]";

  auto reply = MonitorCall("POST", "/peers", body);
  EXPECT_EQ(reply.Status, 201);
  EXPECT_EQ(reply.Body, "");
  // Strings that are no address literal (a bracketed or zoned form, a leading
  // zero) are host names, and 127.0.0.9 is on no interface.
  EXPECT_EQ(Monitor().node.AdministratorSpecifiedNodes.List(),
            (std::vector<std::string>{"127.0.0.9", "10.1.1.1", "host.example", "[::1]",
                                      "0127.0.0.1", "fe80::1%lo"}));
  // A null list is accepted like an empty one and leaves the six hosts in place.
  EXPECT_EQ(MonitorCall("POST", "/peers", "null").Status, 201);
  EXPECT_EQ(Monitor().node.AdministratorSpecifiedNodes.List().size(), 6u);
  clearAdministratorSpecified();
}

TEST(MonitorApi, DeletingAPeerRemovesTheHostAfterPeersAndLogsTwice) {
  clearAdministratorSpecified();
  // The empty name is a host like the others here, so that the path "/peers/" has something to
  // remove.
  Monitor().node.AdministratorSpecifiedNodes.Add({"a", "fe80::1", "b", ""});
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::vector<std::string> left;
    std::string log;  // empty: nothing is logged
  };
  // The cases build on each other: "left" is what remains after this request and those before it,
  // so their order matters. The host ends at the next slash, which is why "/peers/a/b" removes
  // "a", and %3A is decoded to a colon first. Removing an absent host still answers 204 and is
  // still logged. The refused GET changes nothing and logs nothing.
  const std::vector<Case> cases = {
      {"GET", "/peers/a", 404, {"a", "fe80::1", "b", ""}, ""},
      {"DELETE", "/peers/a/b", 204, {"fe80::1", "b", ""}, "[a]"},
      {"DELETE", "/peers/fe80%3A%3A1", 204, {"b", ""}, "[fe80::1]"},
      {"DELETE", "/peers/absent", 204, {"b", ""}, "[absent]"},
      {"DELETE", "/peers/", 204, {"b"}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    testing::internal::CaptureStderr();
    auto reply = MonitorCall(c.method, c.target);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(Monitor().node.AdministratorSpecifiedNodes.List(), c.left);
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
      continue;
    }
    // Takes the brackets off, "[fe80::1]" becoming "fe80::1" and "[]" an empty name. The expected
    // log must not be empty at this point, since substr(1) of an empty string throws; the branch
    // above sees to that.
    std::string host = c.log.substr(1, c.log.size() - 2);
    size_t removed = log.find("[Monitor] 管理员删除了节点: " + c.log + "\n");
    size_t deleted = log.find("[Monitor] 删除 Peer: " + host + "\n");
    EXPECT_NE(removed, std::string::npos) << log;
    EXPECT_NE(deleted, std::string::npos) << log;
    // The line with the bracketed list has to come before the one with the bare host.
    EXPECT_LT(removed, deleted) << log;
  }
  clearAdministratorSpecified();
}

TEST(MonitorApi, PostedTransactionsReachThePool) {
  auto& pool = Monitor().pool;
  struct Case {
    std::string body;
    blockchain::Transaction tx;
  };
  // Field names match in any letter case, text after the object is ignored, and "null" is a
  // transaction with all fields at their defaults.
  const std::vector<Case> cases = {
      {R"({"OwnerID":4000000100,"Nonce":3,"Data":"<x>"})", {4000000100u, 3, "<x>"}},
      {R"({"ownerid":4000000101,"nonce":1} and more)", {4000000101u, 1, ""}},
      {"null", {0, 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = MonitorCall("POST", "/transactions", c.body);
    EXPECT_EQ(reply.Status, 201);
    EXPECT_EQ(reply.Body, "");
    auto pooled = pool.List();
    // Searched rather than compared as a whole, since other tests may have left transactions in
    // the pool.
    EXPECT_NE(std::find(pooled.begin(), pooled.end(), c.tx), pooled.end());
  }
}

TEST(MonitorApi, OwnersAndTheirTransactionsWithConfirmationScores) {
  auto& chain = Monitor().chain;
  // The owner lies between 3000000000 and 3000999999 and the other one exactly a million higher,
  // so the two ranges do not overlap and both fit into 32 bits. The random part keeps the owner
  // apart from those that other tests put on the same chain.
  uint32_t owner = 3000000000u + static_cast<uint32_t>(platform::Random64() % 1000000);
  uint32_t other = owner + 1000000;
  // Blocks from old to new: the owner's nonce 0 and, further down, an older
  // transaction of the same owner that the walk must not reach.
  auto below = testing_support::StoreChild(Monitor().node.BlockCache, *chain.Head(),
                                           {.txs = {{owner, 9, "old"}}});
  auto first = testing_support::StoreChild(Monitor().node.BlockCache, *below,
                                           {.txs = {{other, 0, "o"}, {owner, 0, "a"}}});
  auto second = testing_support::StoreChild(Monitor().node.BlockCache, *first,
                                            {.txs = {{owner, 1, "<b>"}, {owner, 2, "c"}}});
  // An empty block on top, so that the scores do not start at 0. A score is the number of blocks
  // above: 1 for "second", 2 for "first" and 3 for "below".
  auto top = testing_support::StoreChild(Monitor().node.BlockCache, *second, {});
  ASSERT_TRUE(chain.TrySwitchHead(top->UUID));

  testing::internal::CaptureStderr();
  auto reply = MonitorCall("GET", "/owners/" + std::to_string(owner) + "/transactions");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.Status, 200);
  std::string o = std::to_string(owner);
  // The walk goes from the head downwards and keeps the block's own order within a block, hence
  // nonces 1, 2 and then 0. It ends at nonce 0, so the "old" transaction with nonce 9 is not
  // listed.
  EXPECT_EQ(reply.Body, R"([{"Tx":{"OwnerID":)" + o +
                            R"(,"Nonce":1,"Data":"\u003cb\u003e"},"ConfirmationScore":1},)" +
                            R"({"Tx":{"OwnerID":)" + o +
                            R"(,"Nonce":2,"Data":"c"},"ConfirmationScore":1},)" +
                            R"({"Tx":{"OwnerID":)" + o +
                            R"(,"Nonce":0,"Data":"a"},"ConfirmationScore":2}])" + "\n");
  EXPECT_NE(log.find("[Monitor] 被请求查询的交易记录 OwnerID=" + o + "\n"), std::string::npos)
      << log;

  // The owners appear in the order of their earliest transaction, with the
  // score of its block.
  auto owners = MonitorCall("PUT", "/owners");
  // The route answers a PUT just as it would a GET.
  EXPECT_EQ(owners.Status, 200);
  // The owner comes first with score 3, because its earliest transaction is the one in "below",
  // which the owner's own list leaves out. The other owner first appears one block later and has
  // score 2.
  std::string both = R"({"OwnerID":)" + o + R"(,"ConfirmationScore":3},{"OwnerID":)" +
                     std::to_string(other) + R"(,"ConfirmationScore":2})";
  // Only this part is looked for, since the chain may carry owners from other tests before it.
  EXPECT_NE(owners.Body.find(both), std::string::npos) << owners.Body;
  EXPECT_TRUE(owners.Body.starts_with("[") && owners.Body.ends_with("]\n")) << owners.Body;
}

// GET /owners answers again from what it wrote at the same head, and anew
// once the head has moved: a new owner appears, the scores grow.
TEST(MonitorApi, OwnersAnswerFollowsTheHead) {
  auto& chain = Monitor().chain;
  uint32_t owner = 3000000000u + static_cast<uint32_t>(platform::Random64() % 1000000);
  std::string o = std::to_string(owner);
  auto first = testing_support::StoreChild(Monitor().node.BlockCache, *chain.Head(),
                                           {.txs = {{owner, 0, "a"}}});
  // The head must have moved before the first request, otherwise the block with the new owner is
  // not part of the chain yet.
  ASSERT_TRUE(chain.TrySwitchHead(first->UUID));
  auto written = MonitorCall("GET", "/owners");
  EXPECT_NE(written.Body.find(R"({"OwnerID":)" + o + R"(,"ConfirmationScore":0})"),
            std::string::npos)
      << written.Body;
  auto again = MonitorCall("GET", "/owners");
  EXPECT_EQ(again.Status, 200);
  // No block was added in between, so the two answers have to agree byte for byte.
  EXPECT_EQ(again.Body, written.Body);

  uint32_t newcomer = owner + 1000000;
  auto second =
      testing_support::StoreChild(Monitor().node.BlockCache, *first, {.txs = {{newcomer, 0, "b"}}});
  ASSERT_TRUE(chain.TrySwitchHead(second->UUID));
  auto moved = MonitorCall("GET", "/owners");
  // One more block lies above the first owner now, so its score goes from 0 to 1. The newcomer is
  // in the head block itself and has score 0, and it comes after the older owner.
  EXPECT_NE(moved.Body.find(R"({"OwnerID":)" + o + R"(,"ConfirmationScore":1},{"OwnerID":)" +
                            std::to_string(newcomer) + R"(,"ConfirmationScore":0})"),
            std::string::npos)
      << moved.Body;
  EXPECT_TRUE(moved.Body.ends_with("]\n"));
}

TEST(MonitorApi, MalformedOwnerPathsAreLoggedOnlyWhenNotOfTheOwnerForm) {
  struct Case {
    std::string target;
    std::string logged_path;  // empty: nothing is logged
  };
  // A path with one segment between "/owners/" and "/transactions" has the right form, and if that
  // segment is no valid owner it is refused without a log line. Paths of another form are logged
  // after percent-decoding: %0A appears as a backslash and an n, other control characters as \x
  // and two digits, while %5C stays a single backslash and %E4%B8%AD becomes one Chinese
  // character.
  const std::vector<Case> cases = {
      {"/owners/5", "/owners/5"},
      {"/owners/", "/owners/"},
      {"/owners/5/transactions/", "/owners/5/transactions/"},
      {"/owners/5/other", "/owners/5/other"},
      {"/owners/abc/transactions", ""},
      {"/owners/4294967296/transactions", ""},
      {"/owners//transactions", ""},
      // Paths come from outside: control characters are escaped, so that no
      // request can write a line of its own; other text stays as it is.
      {"/owners/5%0A2026/12/16%2000:00:00%20[%20Miner%20]%20forged",
       "/owners/5\\n2026/12/16 00:00:00 [ Miner ] forged"},
      {"/owners/a%09b%0Dc%7Fd%1B%00", "/owners/a\\x09b\\x0dc\\x7fd\\x1b\\x00"},
      {"/owners/%E4%B8%AD/x%5Cy", "/owners/中/x\\y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testing::internal::CaptureStderr();
    auto reply = MonitorCall("GET", c.target);
    std::string log = testing::internal::GetCapturedStderr();
    // The client gets the same 404 in both groups; only the log tells them apart.
    ExpectErrorAnswer(reply, 404, kNotFound);
    if (c.logged_path.empty()) {
      EXPECT_EQ(log.find("[Monitor]"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("[Monitor] 无效的路径: " + c.logged_path + "\n"), std::string::npos)
          << log;
    }
  }
}

TEST(MonitorApi, AServerThatCannotListenIsOnlyLogged) {
  cmd::Node& node = Monitor().node;
  // The port is the running monitor's, so this second one cannot listen.
  boost::asio::io_context io;
  // Capturing starts before the second monitor does, so that the error is caught whether it is
  // logged at once or while the context runs.
  testing::internal::CaptureStderr();
  monitor::Start(io, {node.LocalChain, node.BlockCacheDetached, node.LocalTxPool, node.ActiveNodes,
                      node.AdministratorSpecifiedNodes, node.Members});
  // Returns early when no work is left. The limit of two seconds keeps the test from hanging
  // should the second server manage to listen after all.
  io.run_for(std::chrono::seconds(2));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Monitor] Error: listen tcp :56780: bind: Address already in use\n"),
            std::string::npos)
      << log;
  // The first monitor must still answer after the failed start of the second.
  EXPECT_EQ(MonitorCall("GET", "/head").Status, 200);
}

TEST(MonitorApi, RemovedHostIsLoggedWithItsControlCharactersEscaped) {
  testing::internal::CaptureStderr();
  // The host ends at the first slash after decoding, so it is "a", a line feed and "2026", and the
  // rest of the path is dropped. Both log lines must show the line feed as a backslash and an n.
  auto reply = MonitorCall("DELETE", "/peers/a%0A2026/12/16%2000:00:00%20x");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.Status, 204);
  EXPECT_NE(log.find(" [Monitor] 管理员删除了节点: [a\\n2026]\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" [Monitor] 删除 Peer: a\\n2026\n"), std::string::npos) << log;
}

TEST(MonitorApi, FullPoolAnswers503) {
  auto& pool = Monitor().pool;
  // Answering Discard for each transaction empties the pool, and the first callback has nothing to
  // do.
  auto drain = [&] {
    pool.PopFunc([](blockchain::Transaction) {},
                 [](const blockchain::Transaction&) { return blockchain::Verdict::Discard; });
  };
  // Transactions left by other tests would take up places, and the loop below would then hit the
  // limit too early.
  drain();
  // The nonce differs each time because a second transaction with the same owner and nonce
  // replaces the first instead of taking another place.
  for (uint32_t nonce = 0; nonce < blockchain::kMaxPoolTransactions; ++nonce) {
    ASSERT_TRUE(pool.TryAdd({4000000003u, nonce, ""}));
  }
  // This owner has nothing in the pool, so its transaction needs a place of its own and is turned
  // away.
  ExpectErrorAnswer(MonitorCall("POST", "/transactions", R"({"OwnerID":4000000004})"), 503,
                    "交易池已满, 请稍后再试");
  // A replacement still goes in.
  EXPECT_EQ(MonitorCall("POST", "/transactions", R"({"OwnerID":4000000003,"Data":"r"})").Status,
            201);
  drain();
  // The same transaction that was refused goes in once there is room, so the refusal left nothing
  // behind.
  EXPECT_EQ(MonitorCall("POST", "/transactions", R"({"OwnerID":4000000004})").Status, 201);
  drain();
}

// Takes every free descriptor of the process while it lives.
class DescriptorsTaken {
 public:
  // Opens the null device until the system refuses, which is normally when the process has reached
  // its limit of descriptors. The loop stops at the first failure, and that failed value is not
  // kept.
  DescriptorsTaken() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  // Gives the descriptors back at the end of the scope, also when the test leaves it early.
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
  }
  // A copy would close the same numbers a second time, and by then they might belong to files or
  // connections opened since.
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  std::vector<int> taken_;
};

TEST(MonitorApi, AddingPeersWithoutDescriptorsAnswers500AndTheNodeGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (UBSan probes memory through a
  // pipe) and report a false fault when none is left.
  GTEST_SKIP() << "not under the sanitizers: their checks need descriptors";
#endif
  clearAdministratorSpecified();
  // Connected first: the answer needs no new descriptor, the local-address
  // test does.
  MonitorConnection connection;
  // Declared outside the inner scope so that the reply is still there once the descriptors have
  // been given back.
  testing_support::HttpReply reply;
  {
    // Held only for this one request. The checks below run after the scope, when new files and
    // connections can be opened again.
    DescriptorsTaken taken;
    reply = connection.Call("POST", "/peers", R"(["10.68.0.1","192.0.2.7"])");
  }
  EXPECT_EQ(reply.Status, 500);
  // Only the start is compared, as the reason given by the system follows it.
  EXPECT_TRUE(reply.Body.starts_with("无法读取本机的网络地址: ")) << reply.Body;
  // The local addresses could not be read, so neither host may have been added: the request is
  // refused as a whole.
  EXPECT_TRUE(Monitor().node.AdministratorSpecifiedNodes.List().empty());
  // Goes through now that descriptors are free again, which shows that the failure did not outlast
  // its cause.
  EXPECT_EQ(MonitorCall("POST", "/peers", R"(["10.68.0.1"])").Status, 201);
  clearAdministratorSpecified();
}

}  // namespace
