// Digest of a list of block-hash texts, the value that nodes compare during
// synchronisation (height digests, 100-height sum hashes, the fork check).
#pragma once

#include <string>
#include <vector>

// Sorts the list ascending as byte strings (it stays sorted for the caller),
// joins the texts without separator, drops the very last character of the
// joined text and writes the SHA-256 hash text of the rest into out. Every
// node must drop that character, or no digest agrees across the network.
// An empty list gives the digest of the empty text. Always true.
bool SortedHashesDigest(std::vector<std::string>& hashes, std::string& out);
