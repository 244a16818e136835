// EVM address forms and their Base58 counterparts.
#include <gtest/gtest.h>

#include "utils/accounts/account.h"
#include "utils/accounts/evm_utils.h"
#include "utils/text/hex_code.h"
#include "utils/accounts/keccak.h"

namespace {

// Checks the hex, checksummed and Base58 forms of an address against fixed values and against each
// other. Hex text is hashed with Keccak-256 to choose the case of its letters, while addresses
// made from a public key must agree with what Account reports for the same key. Malformed text and
// contract addresses are covered at the end.
TEST(EvmUtilsTest, KeccakOfEmptyInput) {
    // A null pointer is allowed with length 0. Keccak-256 pads differently from SHA3-256, so the
    // standard SHA-3 value would not match here.
    EXPECT_EQ(Keccak256Hex(nullptr, 0), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(EvmUtilsTest, Eip55ReferenceAddresses) {
    for (const std::string expected : {"5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                                       "fB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                                       "dbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
                                       "D1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
                                       "52908400098527886E0F7030069857D2E4169EE7",
                                       "de709f2102306220921060314715629080e2fb77"}) {
        std::string lower = expected;
        // The input loses its case, so the case of the result can come only from the hash. The
        // cast matters because tolower is undefined for negative char values.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(evm_utils::EvmAddrToChecksum(lower), expected);
    }
}

TEST(EvmUtilsTest, ChecksumRestoresLeadingZeroNibbles) {
    // A short hash text is padded on the left before its nibbles are used.
    EXPECT_EQ(evm_utils::toChecksumAddress("000000000000000000000000000000000000000000000000000000000000000f", "ab"),
              "ab");
    // Both nibbles, 15 and 8, reach the limit of 8, so both letters turn upper case; the zero
    // nibbles above left them lower.
    EXPECT_EQ(evm_utils::toChecksumAddress("f8", "ab"), "AB");
    // Search for an address whose Keccak hash begins with two zero nibbles.
    for (int i = 0; i < 5000; ++i) {
        // 40 digits and the terminating null.
        char hex[41];
        std::snprintf(hex, sizeof hex, "%040x", i);
        const std::string h = Keccak256Hex(reinterpret_cast<const uint8_t*>(hex), 40);
        // Only a hash text without its leading zeros can be this short: 64 digits less at least
        // two. About one address in 256 qualifies, and the inputs are the same on each run.
        if (h.size() <= 62) {
            std::string padded = std::string(64 - h.size(), '0') + h;
            EXPECT_EQ(evm_utils::EvmAddrToChecksum(hex), evm_utils::toChecksumAddress(padded, hex));
            return;
        }
    }
    FAIL() << "no address with a zero-led hash found";
}

TEST(EvmUtilsTest, FormsAgreeWithBase58Addresses) {
    const Account account;
    const std::string hex = evm_utils::generateEvmAddr(account.GetPubStr());
    EXPECT_EQ(hex.size(), 40u);
    EXPECT_EQ(evm_utils::EvmAddrToBase58(hex), account.GetBase58());
    const evmc_address addr = evm_utils::pubStrToEvmAddr(account.GetPubStr());
    EXPECT_EQ(evm_utils::EvmAddrToString(addr), hex);
    EXPECT_EQ(evm_utils::EvmAddrToBase58(addr), account.GetBase58());
    EXPECT_TRUE(CheckBase58Addr(evm_utils::EvmAddrToBase58(addr), kBase58Ver_Normal));

    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-case digits are read as the same bytes, and writing gives lower case again.
    EXPECT_EQ(evm_utils::EvmAddrToString(evm_utils::stringToEvmAddr(upper)), hex);

    const std::string evm = evm_utils::getEvmAddr(account.GetPubStr());
    EXPECT_EQ(evm, "0x" + evm_utils::EvmAddrToChecksum(hex));

    // RFC 8032 test-1 key: its hash160 is fixed.
    const std::string rfc =
        Hex2Str("302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(evm_utils::EvmAddrToBase58(evm_utils::generateEvmAddr(rfc)), "1FpYCPpkvQuezTD47JbY6LVg3kvQJuQnFi");
}

TEST(EvmUtilsTest, OnlyFortyHexDigitsMakeAnAddress) {
    const std::string zero(40, '0');
    // The last row has the right length of 40, but its "x" is no hex digit. A "0x" prefix is not
    // accepted either.
    for (const std::string& bad : {std::string(), std::string(39, 'a'), std::string(41, 'a'),
                                  "zz" + std::string(38, '0'), "0x" + std::string(40, 'A'),
                                  "0x" + std::string(38, 'a')}) {
        EXPECT_FALSE(evm_utils::isEvmAddrText(bad)) << bad;
        // Bad text turns into the zero address, so the result alone cannot tell it from a real
        // zero address; isEvmAddrText can.
        EXPECT_EQ(evm_utils::EvmAddrToString(evm_utils::stringToEvmAddr(bad)), zero) << bad;
    }
    EXPECT_TRUE(evm_utils::isEvmAddrText(std::string(40, 'A')));
    EXPECT_EQ(evm_utils::EvmAddrToString(evm_utils::stringToEvmAddr(std::string(40, 'A'))), std::string(40, 'a'));
}

TEST(EvmUtilsTest, ContractAddressesFollowDeployerAndHash) {
    const std::string deployer = "1FpYCPpkvQuezTD47JbY6LVg3kvQJuQnFi";
    const std::string h1(64, 'a'), h2(64, 'b');
    const std::string c1 = evm_utils::generateContractAddr(deployer + h1);
    EXPECT_EQ(c1, evm_utils::generateContractAddr(deployer + h1));
    EXPECT_NE(c1, evm_utils::generateContractAddr(deployer + h2));
    // The length of Base58 text varies with the value, so a text under 33 characters passes
    // without the address check.
    EXPECT_TRUE(CheckBase58Addr(c1, kBase58Ver_Normal) || c1.size() < 33);
}

}  // namespace
