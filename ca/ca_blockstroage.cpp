#include "ca/ca_blockstroage.h"

void BlockStroage::AddBlockStatus(const std::string& /*blockHash*/, const CBlock& /*block*/,
                                  const std::set<std::string>& /*relays*/) {}
