/*
 * Turns blocks and transactions into readable text and JSON. Text dumps go through printBlock,
 * which hands each transaction to printTx; both write to a stream the caller owns, with colour
 * sequences only when asked. The height listings share Listing, which walks down from a start
 * height and returns a string, while printRocksdb dumps whole blocks over a height range.
 * BlockInvert works on serialized bytes alone and never opens the database. Nothing is kept
 * between calls, and the store is only read.
 */
#include "ca/rules/block_print.h"
#include "utils/text/json_bounds.h"

#include <time.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "block.pb.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/accounts/base58.h"
#include "utils/text/base64.h"
#include "utils/console/console.h"
#include "utils/text/hex_code.h"
#include "utils/clock/time_util.h"

namespace {

// text wrapped in the bold colour sequence when colouring is on.
std::string Paint(const std::string& text, ConsoleColor foreground, bool on) {
    if (!on) return text;
    ca_console console(foreground, kConsoleColor_Black, true);
    return console.color() + text + console.reset();
}

// A signature carries only the public key, so the signer's address is derived from it each time it
// is shown.
std::string Address(const std::string& pub) { return GetBase58Addr(pub, kBase58Ver_Normal); }

// "<hex sign> : <hex pub>[<address>]", the address green when colouring.
std::string SignText(const CSign& sign, bool coloured) {
    return Str2Hex(sign.sign()) + " : " + Str2Hex(sign.pub()) + "[" +
           Paint(Address(sign.pub()), kConsoleColor_Green, coloured) + "]";
}

// The summary of a transaction's data, or nothing when any part of it
// cannot be formed.
std::string DataSummary(const CTransaction& tx) {
    // Lines gather here and not in the caller's stream, so a failure halfway leaves no partial
    // summary: a type 2 transaction with a StakeType but no StakeAmount has five lines formed by
    // then and still yields an empty string.
    std::ostringstream lines;
    try {
        auto line = [&lines](const std::string& key, const auto& value) {
            lines << "  " << key << " : " << value << "\n";
        };
        auto data = json_bounds::Parse(tx.data());
        line("TxType", static_cast<int32_t>(tx.txtype()));
        line("Consensus", tx.consensus());
        // Gas and Cost are constants here, not read from the transaction; BlockInvert exports the
        // same zeros.
        line("Gas", 0);
        line("Cost", 0);
        if (tx.txtype() == 2) {
            const auto& info = data.at("TxInfo");
            line("StakeType", info.at("StakeType").get<std::string>());
            line("StakeAmount", info.at("StakeAmount").get<uint64_t>());
        } else if (tx.txtype() == 3) {
            // at() throws on a missing key and get() on a wrong JSON type, and the catch below
            // turns both into an empty summary. Other transaction types stop at the four common
            // lines.
            line("UnstakeUtxo", data.at("TxInfo").at("UnstakeUtxo").get<std::string>());
        }
    } catch (const std::exception&) {
        return "";
    }
    return lines.str();
}

// A block that is missing or does not parse comes back empty, because a failed parse can leave
// some fields filled. The caller gets no error: such a block has height 0, time 0 and an empty
// hash.
CBlock ReadBlock(DBReader& reader, const std::string& hash) {
    CBlock block;
    std::string raw;
    if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS || !block.ParseFromString(raw)) block.Clear();
    return block;
}

// The previous block's hash as a full parse of the stored bytes would give
// it ("" when they are not a block), read from the block's outer fields
// only: a listing of many heights costs a look at each block's header, not
// a parse of every transaction in it. The nested messages are skipped by
// their stated lengths.
std::string PrevHashOf(const std::string& raw) {
    // Must stay equal to the field number of prevhash in the block's protobuf definition; the
    // compiler cannot check this.
    constexpr int kPrevHashField = 4;
    // The stream reads straight from raw's memory without copying it, and takes its size as an
    // int, hence the cap.
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(raw.data()),
                                              static_cast<int>(std::min<size_t>(raw.size(), INT32_MAX)));
    std::string prev;
    // ReadTag gives 0 both at the end of the input and on an invalid tag; the check after the loop
    // tells the two apart.
    for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
        if (google::protobuf::internal::WireFormatLite::GetTagFieldNumber(tag) == kPrevHashField &&
            google::protobuf::internal::WireFormatLite::GetTagWireType(tag) ==
                google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            uint32_t length = 0;
            if (!in.ReadVarint32(&length) || !in.ReadString(&prev, static_cast<int>(length))) return "";
            // Reading goes on after a match: protobuf lets the last occurrence of a singular field
            // win, and the remaining outer fields must still prove well formed.
            continue;
        }
        if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) return "";
    }
    return in.ConsumedEntireMessage() ? prev : "";
}

// An unreadable top counts as 0, so a listing that starts from it shows height 0 alone.
uint64_t TopHeight(DBReader& reader) {
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) top = 0;
    return top;
}

// Rows from height `first` down to 0 (at most num rows when num > 0), after
// the opening lines that the caller wrote. With the previous hashes each
// listed block is read whole: the rows stop where the stored bytes read
// would pass kMaxListingReadBytes (see there).
void ListHeights(DBReader& reader, int32_t first, int num, bool preHash, bool wholeHash, std::ostream& text) {
    int rows = 0;
    // Grows only when previous hashes are wanted; otherwise it stays 0 and the byte bound never
    // ends the listing.
    size_t read = 0;
    bool over = false;
    // The height is signed so that the step below 0 gives -1 and ends the loop; an unsigned one
    // would wrap. A negative start lists nothing.
    for (int32_t height = first; height >= 0 && !over; --height) {
        // Each row is built apart from the text, so one cut short by the byte bound can still be
        // dropped.
        std::ostringstream row;
        row << height << (wholeHash ? "\n" : "\t");
        std::vector<std::string> hashes;
        reader.GetBlockHashsByBlockHeight(static_cast<uint64_t>(height), hashes);
        // Sorting by hash makes the row independent of the order in which the store returns the
        // hashes.
        std::sort(hashes.begin(), hashes.end());
        for (const auto& hash : hashes) {
            std::string prev;
            if (preHash) {
                std::string raw;
                // An unreadable block adds no bytes and is still listed, with empty parentheses
                // after its hash.
                if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS) raw.clear();
                // The first block read is always read; from then on the
                // bound holds.
                if (read > 0 && read + raw.size() > kMaxListingReadBytes) {
                    // If the bound were 100 bytes with 60 already read, a block of 40 would be
                    // listed and one of 41 would stop here. The size is known only once the block
                    // is loaded, so the refused block has been read too.
                    over = true;
                    break;
                }
                read += raw.size();
                prev = PrevHashOf(raw);
            }
            row << (wholeHash ? hash : hash.substr(0, 6));
            if (preHash) row << "(" << prev.substr(0, 6) << ")";
            row << (wholeHash ? " \n" : " ");
        }
        // Later rows are listed whole or not at all.
        if (over && rows > 0) break;
        // With the bound passed, only the first row gets here: the blocks it gathered are printed,
        // and the loop condition then ends the listing.
        row << "\n";
        text << std::move(row).str();
        ++rows;
        // A num of 0 or less sets no row limit, so the listing can run down to height 0.
        if (num > 0 && rows >= num) break;
    }
}

std::string Listing(int32_t first, int num, bool preHash, bool wholeHash, bool checkStart) {
    DBReader reader;
    uint64_t top = TopHeight(reader);
    std::ostringstream text;
    text << "top:\n" << "--------------\n";
    // With a top of 100, a start of 100 is listed and 101 gets the error text. That text ends
    // without the closing rule or a newline.
    if (checkStart && (first < 0 || static_cast<uint64_t>(first) > top)) {
        text << "height error,Current height " << top;
        return text.str();
    }
    ListHeights(reader, first, num, preHash, wholeHash, text);
    text << "--------------\n";
    return text.str();
}

nlohmann::json SignObject(const CSign& sign, bool withAddress) {
    nlohmann::json object;
    // Signatures and keys are raw bytes, while JSON strings must be UTF-8, so they are encoded.
    // The text output shows the same fields in hex instead.
    object["sign"] = Base64Encode(sign.sign());
    object["pub"] = Base64Encode(sign.pub());
    if (withAddress) object["signaddr"] = Address(sign.pub());
    return object;
}

// The members shared by ordinary and genesis transactions.
void InvertTxCommon(const CTransaction& tx, nlohmann::json& object) {
    object["time"] = tx.time();
    object["txHash"] = tx.hash();
    object["identity"] = tx.identity();
    const CTxUtxo& utxo = tx.utxo();
    // push_back turns a null member into an array, so a key exists only once something was added:
    // a transaction without owners has no "owner" member, and readers must allow for that.
    for (const auto& owner : utxo.owner()) object["utxo"]["owner"].push_back(owner);
    for (const auto& vin : utxo.vin()) {
        // The hashes of all inputs share one array and the input signatures another. Two inputs
        // with 2 and 1 previous outputs give 3 hashes but 2 signatures, so the arrays do not pair
        // up by index.
        for (const auto& prevOut : vin.prevout()) object["utxo"]["vin"]["prevout"]["hash"].push_back(prevOut.hash());
        object["utxo"]["vin"]["vinsign"].push_back(SignObject(vin.vinsign(), false));
    }
    for (const auto& vout : utxo.vout()) {
        object["utxo"]["vout"].push_back({{"addr", vout.addr()}, {"value", vout.value()}});
    }
}

}  // namespace

int PrintFormatTime(uint64_t time, bool isConsoleOutput, std::ostream& stream) {
    // Block times are in microseconds: 1700000000123456 becomes second 1700000000. The full value
    // is printed in parentheses, so the fraction is not lost.
    time_t seconds = static_cast<time_t>(time / 1000000);
    struct tm parts {};
    localtime_r(&seconds, &parts);
    std::ostringstream line;
    // The parts are in the machine's local time zone and carry no leading zeros, as in 2024-1-5
    // 3:7:9.
    line << parts.tm_year + 1900 << "-" << parts.tm_mon + 1 << "-" << parts.tm_mday << " " << parts.tm_hour << ":"
         << parts.tm_min << ":" << parts.tm_sec << "(" << time << ")";
    stream << Paint(line.str(), kConsoleColor_White, isConsoleOutput) << std::endl;
    return 0;
}

// The result is 0 in every case; a caller that must know whether the writing succeeded has to
// check the stream itself.
int printBlock(const CBlock& block, bool isConsoleOutput, std::ostream& stream) {
    const bool c = isConsoleOutput;
    stream << std::endl;
    stream << "BlockInfo ---------------------- > height [" << block.height() << "]" << std::endl;
    stream << "HashMerkleRoot -> " << block.merkleroot() << std::endl;
    stream << "HashPrevBlock -> " << block.prevhash() << std::endl;
    stream << "BlockHash -> " << Paint(block.hash(), kConsoleColor_Blue, c) << std::endl;
    stream << "blockverifySign[" << block.sign_size() << "]" << std::endl;
    for (const auto& sign : block.sign()) stream << "block Verify Sign " << SignText(sign, c) << std::endl;
    // The signers are gone through a second time to list their addresses alone, after the lines
    // with the full signatures and keys.
    for (const auto& sign : block.sign()) {
        stream << "block signer -> [" << Paint(Address(sign.pub()), kConsoleColor_Green, c) << "]" << std::endl;
    }
    stream << "Time-> ";
    PrintFormatTime(block.time(), c, stream);
    for (int i = 0; i < block.txs_size(); ++i) {
        stream << "TX_INFO -----------> index[" << i << "]" << std::endl;
        printTx(block.txs(i), c, stream);
    }
    return 0;
}

int printTx(const CTransaction& tx, bool isConsoleOutput, std::ostream& stream) {
    const bool c = isConsoleOutput;
    stream << "TxHash -> " << Paint(tx.hash(), kConsoleColor_Red, c) << std::endl;
    stream << "n -> " << tx.n() << std::endl;
    if (c) {
        stream << "identity -> " << "[" << Paint(tx.identity(), kConsoleColor_Green, c) << "] " << std::endl;
    } else {
        stream << "identity -> " << tx.identity() << std::endl;
    }
    stream << "type -> " << tx.type() << std::endl;
    stream << "verifySign[" << tx.verifysign_size() << "]" << std::endl;
    for (const auto& sign : tx.verifysign()) stream << "Verify Sign " << SignText(sign, c) << std::endl;
    for (const auto& sign : tx.verifysign()) {
        stream << "Transaction signer -> [" << Paint(Address(sign.pub()), kConsoleColor_Green, c) << "]"
               << std::endl;
    }
    const CTxUtxo& utxo = tx.utxo();
    stream << "Owner -> ";
    for (const auto& owner : utxo.owner()) stream << "[" << Paint(owner, kConsoleColor_Green, c) << "]";
    stream << std::endl;
    for (int i = 0; i < utxo.vin_size(); ++i) {
        const CTxInput& vin = utxo.vin(i);
        stream << "vin[" << i << "] sequence -> " << vin.sequence() << std::endl;
        stream << "vin[" << i << "] sign -> " << SignText(vin.vinsign(), c) << std::endl;
        for (const auto& prevOut : vin.prevout()) {
            stream << "vin[" << i << "] Prev Output Hash -> " << prevOut.n() << " : " << prevOut.hash() << std::endl;
        }
    }
    for (int i = 0; i < utxo.vout_size(); ++i) {
        const CTxOutput& vout = utxo.vout(i);
        stream << "vout[" << i << "] public key -> [" << Paint(vout.addr(), kConsoleColor_Green, c) << "]"
               << std::endl;
        stream << "vout[" << i << "] value -> [" << Paint(std::to_string(vout.value()), kConsoleColor_Yellow, c)
               << "]" << std::endl;
    }
    for (int i = 0; i < utxo.multisign_size(); ++i) {
        const CSign& sign = utxo.multisign(i);
        stream << "multiSign[" << i << "] -> ";
        if (c) {
            stream << SignText(sign, c) << std::endl;
        } else {
            // The plain form puts the address directly after the key's hex, without the brackets
            // of SignText, so joining the two branches would change the plain text.
            stream << Str2Hex(sign.sign()) << " : " << Str2Hex(sign.pub()) << Address(sign.pub()) << std::endl;
        }
    }
    stream << "Time -> " << MagicSingleton<TimeUtil>::GetInstance()->formatUTCTimestamp(tx.time()) << std::endl;
    stream << "(" << tx.time() << ")" << std::endl;
    stream << "data -> " << std::endl;
    // Type 1 has no summary. For other types it may come out empty, but the raw data is printed
    // further down in any case.
    if (tx.txtype() != 1) stream << DataSummary(tx);
    stream << "version -> " << tx.version() << std::endl;
    stream << "----------------------------" << std::endl;
    stream << tx.data() << std::endl;
    return 0;
}

std::string printBlocks(int num, bool pre_hash_flag) {
    DBReader reader;
    // Starting at the top just read, the listing needs no start check. This reader serves only
    // that look-up, as Listing opens its own.
    return Listing(static_cast<int32_t>(TopHeight(reader)), num, pre_hash_flag, false, false);
}

std::string printBlocksHash(int num, bool pre_hash_flag) {
    DBReader reader;
    return Listing(static_cast<int32_t>(TopHeight(reader)), num, pre_hash_flag, true, false);
}

std::string printRangeBlocks(int startNum, int num, bool pre_hash_flag) {
    // The range runs downwards: start 100 with num 3 lists heights 100, 99 and 98. The start comes
    // from the caller, so it is checked against the top.
    return Listing(startNum, num, pre_hash_flag, false, true);
}

int printRocksdb(uint64_t start, uint64_t end, bool isConsoleOutput, std::ostream& stream) {
    // The loop below counts down from end and stops only on reaching start, so a start above end
    // would never be met on the way to 0.
    if (start > end) {
        ERRORLOG("start > end");
        return -1;
    }
    DBReader reader;
    uint64_t progress = 0;
    // There is no loop condition because an unsigned height is never below 0; the break comes
    // before the decrement, which lets a start of 0 end properly.
    for (uint64_t height = end;; --height) {
        std::vector<std::string> hashes;
        reader.GetBlockHashsByBlockHeight(height, hashes);
        std::vector<CBlock> blocks;
        for (const auto& hash : hashes) blocks.push_back(ReadBlock(reader, hash));
        // Heights run from newest to oldest, but blocks within one height from earliest to latest.
        // Blocks of equal time have no fixed order, and an unreadable one, with time 0, sorts to
        // the front.
        std::sort(blocks.begin(), blocks.end(),
                  [](const CBlock& a, const CBlock& b) { return a.time() < b.time(); });
        std::cout << "rate of progress------>" << ++progress << "/" << end << std::endl;
        for (const auto& block : blocks) printBlock(block, isConsoleOutput, stream);
        if (height == start) break;
    }
    return 0;
}

void BlockInvert(const std::string& blockRaw, nlohmann::json& out) {
    CBlock block;
    if (!block.ParseFromString(blockRaw)) {
        ERRORLOG("block_raw parse fail!");
        // out is left as it was, so the caller recognises failure by the absence of "block" and
        // "tx".
        return;
    }

    nlohmann::json blockObject;
    blockObject["merkleroot"] = block.merkleroot();
    blockObject["prevhash"] = block.prevhash();
    blockObject["hash"] = block.hash();
    blockObject["height"] = block.height();
    blockObject["time"] = block.time();
    // The size is computed by protobuf for the parsed block, not taken from the length of
    // blockRaw.
    blockObject["bytes"] = static_cast<uint64_t>(block.ByteSizeLong());
    for (const auto& sign : block.sign()) blockObject["blocksign"].push_back(SignObject(sign, true));

    nlohmann::json txs;  // stays null when nothing is exported
    for (const auto& tx : block.txs()) {
        nlohmann::json object;
        // type() chooses the form of the export, ordinary or genesis; txtype() below is a separate
        // field that decides whether data is added.
        if (tx.type() == global::ca::kTransactionType) {
            InvertTxCommon(tx, object);
            for (const auto& sign : tx.utxo().multisign()) object["utxo"]["multisign"].push_back(SignObject(sign, false));
            object["Type"] = tx.type();
            object["Consensus"] = tx.consensus();
            object["Gas"] = 0;
            object["Cost"] = 0;
            object["txType"] = tx.txtype();
            if (tx.txtype() != 1) {
                // A malformed data text must not take the whole block document
                // down: the transaction is exported without it.
                auto data = json_bounds::ParseOrDiscard(tx.data());
                if (data.is_discarded()) {
                    ERRORLOG("tx {} data is not valid json, left out of the block json", tx.hash());
                } else {
                    // The data goes in as nested JSON, not as a quoted string.
                    object["data"] = std::move(data);
                }
            }
            for (const auto& sign : tx.verifysign()) object["verifySign"].push_back(SignObject(sign, true));
        } else if (tx.type() == global::ca::kGenesisTransactionType) {
            InvertTxCommon(tx, object);
            object["Type"] = tx.type();
        } else {
            // Transactions of other types are left out, so positions in "tx" need not match the
            // block: if the second of three is skipped, the third is found at index 1.
            continue;
        }
        txs.push_back(std::move(object));
    }

    out["block"] = std::move(blockObject);
    out["tx"] = std::move(txs);
}
