// The built-in genesis data. Every node of one network must carry the same
// block; both blocks were printed by the genesis generator
// (imitate_create_tx_struct, tools/genesis_gen.cpp) from the recipient
// table and chain name beside them. The keys of the test block's owner and
// of its 237 recipients live under tests/data/genesis/; no key of the
// default block is in the repository. The test build checks both blocks.
#include "common/global.h"

namespace global::ca {

#ifdef ZAV_TEST_GENESIS
#include "common/genesis_block_test.inc"
#else
#include "common/genesis_block_default.inc"
#endif

}  // namespace global::ca
