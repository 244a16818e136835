// Chain stores for the HTTP route tests, written through the node's own
// database classes: the genesis block as a first start stores it, then
// further blocks with their transactions.
#pragma once

#include <string>

#include "block.pb.h"

// Opens "<dir>/data.db" with the built-in genesis block stored (the store
// stays open for the caller).
void OpenGenesisStore(const std::string& dir);
// Stores a block under its hash and height, its transactions with the block
// they are in, and raises the chain top to its height.
void StoreBlock(const CBlock& block);
// Stores raw bytes as a block under `hash` at `height`.
void StoreRawBlock(unsigned height, const std::string& hash, const std::string& raw);
// Stores the genesis block and the signed height-1 block into "<dir>/data.db"
// and closes the store, ready for a node started in `dir`.
void WriteTwoBlockStore(const std::string& dir);
