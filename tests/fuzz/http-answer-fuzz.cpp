// fuzz-sources: platform/http-answer.cpp
// Feeds the bytes to the HTTP client's reading of an answer, with its own
// parser and bounds, as a peer's answer to a GET, a HEAD or a POST, with or
// without a tighter body bound. The first bytes choose the call and the size
// of the reads that the connection hands over. Besides the sanitizers' checks:
// an answer that is read keeps within the bounds, a HEAD answer has no body,
// and the outcome does not depend on how the bytes were cut into reads.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http-answer.hpp"

namespace {

bool sameOutcome(const platform::Result<platform::HttpClientResponse>& a,
                 const platform::Result<platform::HttpClientResponse>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return true;
  return a->Status == b->Status && a->Headers == b->Headers && a->Body == b->Body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  static const char* const kMethods[] = {"GET", "HEAD", "POST"};
  const char* method = kMethods[input.ConsumeIntegralInRange<int>(0, 2)];
  const size_t max_body = input.ConsumeBool() ? 16 : platform::kMaxHttpAnswerBodyBytes;
  const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 64);
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  auto whole = platform::ReadHttpAnswer(method, bytes, bytes.size() + 1, max_body);
  auto cut = platform::ReadHttpAnswer(method, bytes, piece, max_body);
  if (!sameOutcome(whole, cut)) std::abort();
  if (!whole.ok()) return 0;

  if (whole->Body.size() > max_body) std::abort();
  if (std::string(method) == "HEAD" && !whole->Body.empty()) std::abort();
  size_t header_bytes = 0;
  for (const auto& [name, value] : whole->Headers) header_bytes += name.size() + value.size();
  if (header_bytes > platform::kMaxHttpAnswerHeaderBytes) std::abort();
  if (whole->Status < 0 || whole->Status > 999) std::abort();
  return 0;
}
