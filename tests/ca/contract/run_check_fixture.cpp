// The programs of the contract room's tests and of every room above it run
// with the store check's contract re-run registered, as a started node has
// it (ca_init).
#include <gtest/gtest.h>

#include "ca/contract/executor.h"

namespace {

class ContractRunCheckWiring : public ::testing::Environment {
public:
    void SetUp() override { Evmone::RegisterContractRunCheck(); }
};

::testing::Environment* const kContractRunCheck = ::testing::AddGlobalTestEnvironment(new ContractRunCheckWiring);

}  // namespace
