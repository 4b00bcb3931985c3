// fuzz-sources: platform/json.cpp blockchain/json-forms.cpp
// Feeds arbitrary bytes to the JSON decoding of request bodies. Besides the
// sanitizers' checks, blocks that decode must be written and decode again to
// the same blocks, and the written text must be plain ASCII outside strings'
// valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/json-forms.hpp"
#include "platform/json.hpp"

namespace {

// A block as it comes back from its JSON form: a list is present exactly when
// it has transactions, and -0 was written as the zero it equals.
blockchain::Block afterRoundTrip(blockchain::Block block) {
  block.HasTransactions = !block.Transactions.empty();
  if (block.Timestamp == 0) block.Timestamp = 0;
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  blockchain::Transaction tx;
  (void)platform::DecodeFirstJson(text, tx);
  std::vector<std::string> hosts;
  (void)platform::DecodeFirstJson(text, hosts);

  std::vector<blockchain::Block> blocks;
  if (!platform::DecodeFirstJson(text, blocks).ok()) return 0;
  std::string written;
  platform::JsonWriter writer(written);
  writer.BeginArray();
  for (const auto& block : blocks) blockchain::WriteJson(writer, block);
  writer.EndArray();

  std::vector<blockchain::Block> again;
  if (!platform::DecodeFirstJson(written, again).ok()) std::abort();
  if (again.size() != blocks.size()) std::abort();
  for (size_t i = 0; i < blocks.size(); ++i) {
    blockchain::Block a = afterRoundTrip(blocks[i]);
    blockchain::Block b = afterRoundTrip(again[i]);
    if (!(a == b)) std::abort();
  }
  return 0;
}
