// The chain store as the node opens it at start.
#pragma once

#include <string>

// Opens the store at path: one that holds no record at all receives the
// built-in genesis block, and every opening records the full version text,
// both in one batch. False, with cause naming the path and what failed,
// when the store cannot be opened or read, holds records but no top height
// (a damaged store, left as it is) or the batch cannot be committed.
bool OpenChainStore(const std::string& path, std::string& cause);
