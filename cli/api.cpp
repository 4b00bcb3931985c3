/*
 * Sends an operator's HTTP request to a node under a time limit and turns the JSON bodies of the
 * answers into typed values. CallApi sorts the outcome into an ApiAnswer or an error: Unavailable
 * for no answer or a failing node, NotFound or InvalidArgument for a refusal. The Decode functions
 * take the body of a successful answer and share decodeAnswer, which reports a body it cannot
 * decode as Corruption. Nothing is kept between calls.
 */
#include "cli/api.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <variant>

#include "blockchain/json-forms.hpp"
#include "platform/await.hpp"
#include "platform/http-client.hpp"
#include "platform/json.hpp"
#include "platform/net.hpp"

namespace cli {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;

std::string BaseUrl(std::string_view host, uint16_t port) {
  return "http://" + platform::JoinHostPort(host, std::to_string(port));
}

bool IsUsableHost(std::string_view host) {
  if (host.empty()) return false;
  // Read as unsigned char, so that bytes of 0x80 and up, as in UTF-8 text, do not turn negative
  // and count as control characters.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return false;
    if (std::string_view("/?#%@[]\"'\\<>").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

asio::awaitable<Result<ApiAnswer>> CallApi(std::chrono::milliseconds limit, std::string method,
                                           std::string url, std::string body) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::pair<std::string, std::string>> headers;
  // Decided here because the call below moves body away.
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  std::string authority = url.substr(0, url.find('/', sizeof "http://" - 1));

  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Runs the call and the timer side by side. The first to finish cancels the other and sets the
  // variant's index: 0 for the call, 1 for the timer.
  auto outcome =
      co_await (platform::HttpCall(method, url, limit, std::move(body), std::move(headers)) ||
                timer.async_wait(platform::kNoThrow));
  if (outcome.index() == 1) {
    co_return platform::Unavailable(fmt::format("no answer from {} within {} s", authority,
                                                std::chrono::duration<double>(limit).count()));
  }
  auto response = std::get<0>(std::move(outcome));
  if (!response.ok()) co_return platform::Unavailable("no answer: " + response.error().message);
  if (response->Status < 200 || response->Status > 299) {
    std::string text = std::move(response->Body);
    if (text.ends_with('\n')) text.pop_back();
    if (text.empty()) text = fmt::format("the node answered with status {}", response->Status);
    // The node's own refusal: what was asked for is missing or malformed.
    if (response->Status == 404) co_return platform::NotFound(std::move(text));
    // 404 was taken out above, so that it keeps an error kind of its own. Statuses outside 2xx and
    // 4xx, such as 302 or 503, fall through to Unavailable.
    if (response->Status >= 400 && response->Status < 500)
      co_return platform::InvalidArgument(std::move(text));
    co_return platform::Unavailable(std::move(text));
  }
  co_return ApiAnswer{response->Status, std::move(response->Body), std::move(response->Headers)};
}

// The view points into Headers, so it is valid only while this answer lives unchanged.
std::optional<std::string_view> ApiAnswer::Header(std::string_view name) const {
  for (const auto& [field, value] : Headers) {
    // Both ranges are bounded, so names of different length are unequal and "Content" does not
    // match "Content-Type". The casts are needed because tolower is undefined for negative char
    // values.
    if (std::equal(field.begin(), field.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  return std::nullopt;
}

namespace {

// The switch in DecodeJson goes by the position of a name here: 0 is Host, 1 is
// AdministratorSpecified, and the default takes the last, Reachable. Names and cases have to
// change together.
constexpr std::array<std::string_view, 3> kPeerEntryFields{"Host", "AdministratorSpecified",
                                                           "Reachable"};
constexpr std::array<std::string_view, 4> kMemberEntryFields{"Instances", "Addresses", "LastSeen",
                                                             "Active"};
constexpr std::array<std::string_view, 1> kForgottenFields{"Forgotten"};

// The answer of DELETE /members/vanished.
struct Forgotten {
  uint64_t Count = 0;
};

}  // namespace

void DecodeJson(platform::JsonDecoder& decoder, PeerEntry& entry) {
  decoder.DecodeObject("PeerEntry", kPeerEntryFields, [&](int field) {
    switch (field) {
      case 0:
        return decoder.Decode(entry.Host);
      case 1:
        return decoder.Decode(entry.AdministratorSpecified);
      default:
        return decoder.Decode(entry.Reachable);
    }
  });
}

void DecodeJson(platform::JsonDecoder& decoder, MemberEntry& entry) {
  decoder.DecodeObject("MemberEntry", kMemberEntryFields, [&](int field) {
    switch (field) {
      case 0:
        return decoder.Decode(entry.Instances);
      case 1:
        return decoder.Decode(entry.Addresses);
      case 2:
        return decoder.Decode(entry.LastSeen);
      default:
        return decoder.Decode(entry.Active);
    }
  });
}

namespace {

void DecodeJson(platform::JsonDecoder& decoder, Forgotten& forgotten) {
  decoder.DecodeObject("Forgotten", kForgottenFields,
                       [&](int) { return decoder.Decode(forgotten.Count); });
}

// Decodes into a value-initialized T, so a plain number starts at 0 and not at an indeterminate
// value. The decoder's own message is kept behind the prefix.
template <class T>
Result<T> decodeAnswer(std::string_view body) {
  T value{};
  if (auto status = platform::DecodeFirstJson(body, value); !status.ok()) {
    return platform::Corruption("unexpected answer from the node: " + status.error().message);
  }
  return value;
}

}  // namespace

Result<uint64_t> DecodeHead(std::string_view body) { return decodeAnswer<uint64_t>(body); }

Result<blockchain::Block> DecodeBlock(std::string_view body) {
  return decodeAnswer<blockchain::Block>(body);
}

Result<std::vector<PeerEntry>> DecodePeers(std::string_view body) {
  return decodeAnswer<std::vector<PeerEntry>>(body);
}

Result<std::vector<MemberEntry>> DecodeMembers(std::string_view body) {
  return decodeAnswer<std::vector<MemberEntry>>(body);
}

Result<uint64_t> DecodeForgotten(std::string_view body) {
  auto forgotten = decodeAnswer<Forgotten>(body);
  if (!forgotten.ok()) return forgotten.error();
  return forgotten->Count;
}

Result<std::vector<blockchain::OwnerEntry>> DecodeOwners(std::string_view body) {
  return decodeAnswer<std::vector<blockchain::OwnerEntry>>(body);
}

Result<std::vector<blockchain::OwnedTx>> DecodeOwnedTxs(std::string_view body) {
  return decodeAnswer<std::vector<blockchain::OwnedTx>>(body);
}

}  // namespace cli
