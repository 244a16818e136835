// The developer console's cache report: counts the entries of the node's
// in-memory containers, and by mode empties the service caches, appends the
// counts to "cache.txt", or releases the process-wide service instances and
// closes the chain store.
#pragma once

#include <string>

// Prints the store's memory report and then, by mode: 0 the 58 counts as
// one line of comma-terminated numbers ("hh"); 1 empties the caches
// ("ddd"); 2 appends the count line to "cache.txt" ("k"); 3 releases the
// services, closes the store and empties the answer-wait registries
// ("ddd"); any other mode nothing more ("ddd").
std::string PrintCache(int mode);
