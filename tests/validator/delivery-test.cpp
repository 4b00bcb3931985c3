/*
 * Serves two block maps from one real gRPC server on loopback and checks which map answers each
 * request. The test fills the maps so that each block's place is known, then sends one request per
 * table row through a client stub. A found block is compared in its encoded form, a missing one by
 * status code and message.
 */
#include "validator/delivery.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <optional>

#include "blockchain/gob.hpp"
#include "tests/support/chain-builder.hpp"
#include "tests/validator/exchange-support.hpp"
#include "validator/block_cdn/service.grpc.pb.h"
#include "vorneth_config/endpoints.hpp"

namespace {

using blockchain::Block;
using testing_support::ChildOf;

TEST(DeliveryTest, GetBlockAnswersFromDetachedThenCache) {
  testing_support::Ledger ledger;
  blockchain::BlockCacheMap& BlockCache = ledger.blocks;
  blockchain::BlockCacheMap BlockCacheDetached;
  auto genesis = ledger.Genesis();

  Block attached = ChildOf(*genesis);
  BlockCache.Store(attached);
  Block detached_only = ChildOf(attached);
  // Kept out of BlockCache, so a correct answer for it can only come from the detached map.
  BlockCacheDetached.Store(detached_only);
  // The same UUID in both maps with different contents tells which one answers.
  Block in_both = ChildOf(attached);
  BlockCache.Store(in_both);
  Block in_both_detached = in_both;
  in_both_detached.MinerAddress = "detached-copy";
  BlockCacheDetached.Store(in_both_detached);

  // Declared after both maps, so it is destroyed before them.
  auto server = validator::serveBlocks("127.0.0.2", vorneth_config::kBlockDeliveryPort, BlockCache,
                                       BlockCacheDetached);
  ASSERT_TRUE(server.ok()) << server.error().message;
  // The port is written out here, so it must change together with kBlockDeliveryPort.
  auto stub = BlockDelivery::NewStub(
      grpc::CreateChannel("127.0.0.2:56783", grpc::InsecureChannelCredentials()));

  struct Case {
    const char* name;
    std::optional<uint64_t> uuid;  // nullopt: the request leaves the field out
    std::optional<Block> want;     // nullopt: NotFound
  };
  const Case cases[] = {
      {"stored in BlockCache", attached.UUID, attached},
      {"held only as detached", detached_only.UUID, detached_only},
      {"detached copy preferred", in_both.UUID, in_both_detached},
      {"missing field asks for the genesis block", std::nullopt, *genesis},
      {"unknown block", 12345, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockUUID request;
    // An unset protobuf integer reads as 0, the UUID under which the ledger looks up its genesis
    // block.
    if (c.uuid) request.set_uuid(*c.uuid);
    BlockGob answer;
    grpc::ClientContext context;
    grpc::Status status = stub->GetBlock(&context, request, &answer);
    if (!c.want) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
      // The text holds the UUID of the one NotFound row, so another such row needs its own
      // message.
      EXPECT_EQ(status.error_message(), "block not found: 12345");
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(answer.buffer(), blockchain::ToGob(*c.want));
  }
}

}  // namespace
