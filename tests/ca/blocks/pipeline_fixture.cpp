// The programs of the block pipeline's tests and of every room above it
// run with the pipeline's listeners registered with the rooms below, as a
// started node has them (ca_init).
#include <gtest/gtest.h>

#include "ca/blocks/block_pool.h"

namespace {

class BlockPipelineWiring : public ::testing::Environment {
public:
    void SetUp() override { RegisterBlockPipeline(); }
};

::testing::Environment* const kBlockPipeline = ::testing::AddGlobalTestEnvironment(new BlockPipelineWiring);

}  // namespace
