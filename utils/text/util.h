// Version acceptance rule for texts that arrive from peers and clients, and
// the Adler-32 checksum of the network frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Util {
public:
    // RFC 1950 Adler-32 with initial value 1.
    static uint32_t adler32(const unsigned char* data, uint64_t length);
    static uint32_t adler32(const std::string& data) {
        return adler32(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }

    // 0 when the version is acceptable, otherwise -1 to -8.
    static int IsVersionCompatible(std::string version);
    // Full platform-1 versions (platform, x.y.z, build flag): 0, or -1, -4 to -9.
    static int IsLinuxVersionCompatible(const std::vector<std::string>& parts);
    // x.y.z of platforms 3 and 4 against their lowest accepted version: 0, or -1 to -3.
    static int IsOtherVersionCompatible(const std::string& version, bool platform4);
};
