// The built-in genesis data. Every node of one network must carry the same
// block; both blocks were made by tools/genesis_gen.cpp. The key of the test
// block lives under tests/data/genesis/ (with the keys of five further
// holders); the key of the default block is not in the repository. The test
// build checks both blocks.
#include "common/global.h"

namespace global::ca {

#ifdef ZAV_TEST_GENESIS
#include "common/genesis_block_test.inc"
#else
#include "common/genesis_block_default.inc"
#endif

}  // namespace global::ca
