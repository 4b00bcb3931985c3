/*
 * Decodes a datagram, checks the block and looks up its UUID, stopping at the first step that
 * settles the outcome.
 */
#include "validator/received.hpp"

#include <memory>
#include <utility>

#include "blockchain/gob.hpp"

namespace validator {

platform::Result<blockchain::BlockPtr> receivedBlock(std::string_view datagram,
                                                     const blockchain::BlockCacheMap& stored) {
  blockchain::Block block;
  if (auto decoded = blockchain::FromGob(block, datagram); !decoded.ok()) return decoded.error();
  if (auto checked = blockchain::CheckReceived(block); !checked.ok()) return checked.error();
  // This null is a success, so callers must test the pointer as well as ok().
  if (stored.Contains(block.UUID)) return blockchain::BlockPtr{};
  return std::make_shared<const blockchain::Block>(std::move(block));
}

}  // namespace validator
