// What the pickup takes in from a datagram that a peer sent. Kept apart from
// the pickup loop so that it can be exercised without the network.
#pragma once

#include <string_view>

#include "blockchain/block.hpp"
#include "platform/result.hpp"

namespace validator {

// The block in `datagram`, to be filed among the detached blocks. Fails, with
// the reason, when the datagram does not decode or the block's timestamp is not
// a finite number. Null, without an error, when `stored` (BlockCache) already
// holds a block under that UUID: a detached copy would be served before the
// stored block by GetBlock and GET /blocks/ID, and there is nothing to attach.
platform::Result<blockchain::BlockPtr> receivedBlock(std::string_view datagram,
                                                     const blockchain::BlockCacheMap& stored);

}  // namespace validator
