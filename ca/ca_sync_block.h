// Block synchronisation: keeps the local chain in step with the network.
// The digests below are what nodes compare while they synchronise (height
// digests, the stored 100-height sum hashes, the fork check), so they are
// part of the storage and wire format.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class SyncBlock {
public:
    // For every height in ascending order the SortedHashesDigest of a copy
    // of its hashes; out = SortedHashesDigest of those per-height digests,
    // which are sorted as text (not by height) before they are joined. The
    // result depends only on the set of hashes per height. Always true; an
    // empty map gives the digest of the empty text.
    static bool SumHeightsHash(const std::map<uint64_t, std::vector<std::string>>& height_blocks,
                               std::string& out);
};

// Sorts the list ascending as byte strings (it stays sorted for the caller),
// joins the texts without separator, drops the very last character of the
// joined text and writes the SHA-256 hash text of the rest into out. Every
// node must drop that character, or no digest agrees across the network.
// An empty list gives the digest of the empty text. Always true.
bool SortedHashesDigest(std::vector<std::string>& hashes, std::string& out);
