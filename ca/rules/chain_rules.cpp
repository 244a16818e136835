#include "ca/rules/chain_rules.h"
#include "utils/text/json_bounds.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "ca/rules/amount.h"
#include "ca/rules/tx_shape.h"
#include "ca/rules/txinfo_number.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "utils/accounts/account.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/evm_utils.h"
#include "utils/text/base64.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "utils/clock/time_util.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace ca_algorithm {

std::string SerializeWithout(const google::protobuf::Message& msg, std::initializer_list<int> fields)
{
    std::unique_ptr<google::protobuf::Message> copy(msg.New());
    copy->CopyFrom(msg);
    const auto* reflection = copy->GetReflection();
    for (int number : fields)
    {
        if (const auto* field = copy->GetDescriptor()->FindFieldByNumber(number))
            reflection->ClearField(copy.get(), field);
    }
    return copy->SerializeAsString();
}

namespace {

// Takes a message's serialization chunk by chunk as the library writes it
// and feeds one SHA-256 per field set with it, each leaving out the records
// of its cleared fields. The library writes the known fields first, in
// number order, and then the fields that arrived unknown; only in the first
// stretch does a record belong to a known field, so only there are records
// left out. An unknown record that merely carries a cleared field's number
// (with another wire type) is hashed like every other byte. Each result is
// the hash of the serialized copy with its fields cleared, without holding
// or copying a block of a thousand transactions, and one serialization
// serves every field set.
class FilteringHasher : public google::protobuf::io::CopyingOutputStream {
public:
    struct Sink {
        std::initializer_list<int> fields;
        EVP_MD_CTX* ctx = nullptr;
        bool include = true;
    };

    FilteringHasher(std::vector<Sink>& sinks, size_t knownEnd) : sinks_(sinks), knownEnd_(knownEnd) {}

    bool Write(const void* buffer, int size) override
    {
        const auto* bytes = static_cast<const unsigned char*>(buffer);
        int pos = 0;
        while (pos < size && ok_)
        {
            switch (state_)
            {
            case State::kTag:
            case State::kLength: {
                if (state_ == State::kTag && pendingSize_ == 0 && base_ + static_cast<size_t>(pos) >= knownEnd_)
                {
                    // The unknown fields: every byte counts.
                    for (Sink& sink : sinks_) sink.include = true;
                    Take(bytes + pos, static_cast<size_t>(size - pos));
                    pos = size;
                    break;
                }
                const unsigned char b = bytes[pos++];
                if (pendingSize_ == sizeof pending_)
                {
                    ok_ = false;
                    break;
                }
                pending_[pendingSize_++] = b;
                if (b & 0x80) break;
                uint64_t value = 0;
                for (size_t i = 0; i < pendingSize_; ++i) value |= uint64_t(pending_[i] & 0x7f) << (7 * i);
                if (state_ == State::kTag)
                {
                    const int number = static_cast<int>(value >> 3);
                    for (Sink& sink : sinks_)
                    {
                        sink.include = std::find(sink.fields.begin(), sink.fields.end(), number) == sink.fields.end();
                    }
                    Take(pending_, pendingSize_);
                    pendingSize_ = 0;
                    switch (value & 7)
                    {
                    case 0: state_ = State::kVarint; varintBytes_ = 0; break;
                    case 1: state_ = State::kFixed; remaining_ = 8; break;
                    case 5: state_ = State::kFixed; remaining_ = 4; break;
                    case 2: state_ = State::kLength; break;
                    default: ok_ = false; break;  // a known field is never a group
                    }
                }
                else
                {
                    Take(pending_, pendingSize_);
                    pendingSize_ = 0;
                    remaining_ = value;
                    state_ = remaining_ == 0 ? State::kTag : State::kBody;
                }
                break;
            }
            case State::kVarint: {
                const unsigned char b = bytes[pos++];
                Take(&b, 1);
                if (++varintBytes_ > 10) ok_ = false;
                if (!(b & 0x80)) state_ = State::kTag;
                break;
            }
            case State::kFixed:
            case State::kBody: {
                const uint64_t n = std::min<uint64_t>(remaining_, static_cast<uint64_t>(size - pos));
                Take(bytes + pos, static_cast<size_t>(n));
                pos += static_cast<int>(n);
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::kTag;
                break;
            }
            }
        }
        base_ += static_cast<size_t>(size);
        return ok_;
    }

    // True when the stream ended on a record boundary and hashing went well.
    bool Complete() const { return ok_ && state_ == State::kTag && pendingSize_ == 0; }

private:
    enum class State { kTag, kVarint, kFixed, kLength, kBody };

    void Take(const unsigned char* data, size_t n)
    {
        if (n == 0) return;
        for (Sink& sink : sinks_)
        {
            if (sink.include && EVP_DigestUpdate(sink.ctx, data, n) != 1) ok_ = false;
        }
    }

    std::vector<Sink>& sinks_;
    const size_t knownEnd_;
    size_t base_ = 0;
    State state_ = State::kTag;
    unsigned char pending_[10];
    size_t pendingSize_ = 0;
    uint64_t remaining_ = 0;
    int varintBytes_ = 0;
    bool ok_ = true;
};

}  // namespace

std::vector<std::string> HashesWithout(const google::protobuf::Message& msg,
                                       std::initializer_list<std::initializer_list<int>> fieldSets)
{
    // The unknown fields are written last: their size tells where the
    // known fields end.
    const size_t total = msg.ByteSizeLong();
    const google::protobuf::UnknownFieldSet& unknown = msg.GetReflection()->GetUnknownFields(msg);
    std::string unknownBytes;
    const bool sized = unknown.empty() || (unknown.SerializeToString(&unknownBytes) && unknownBytes.size() <= total);
    using CtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    std::vector<CtxPtr> contexts;
    std::vector<FilteringHasher::Sink> sinks;
    bool ready = sized;
    for (std::initializer_list<int> fields : fieldSets)
    {
        contexts.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_MD_CTX* ctx = contexts.back().get();
        ready = ready && ctx && EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) == 1;
        sinks.push_back({fields, ctx, true});
    }
    if (ready)
    {
        FilteringHasher hasher(sinks, total - unknownBytes.size());
        bool written = false;
        {
            google::protobuf::io::CopyingOutputStreamAdaptor stream(&hasher, 64 * 1024);
            {
                google::protobuf::io::CodedOutputStream out(&stream);
                msg.SerializeWithCachedSizes(&out);
                written = !out.HadError();
            }
            written = written && stream.Flush();
        }
        std::vector<std::string> hashes;
        for (const FilteringHasher::Sink& sink : sinks)
        {
            unsigned char digest[32];
            unsigned int length = 0;
            if (!written || !hasher.Complete() || EVP_DigestFinal_ex(sink.ctx, digest, &length) != 1 || length != 32)
                break;
            std::string text(65, '\0');
            encode_hex(text.data(), digest, sizeof digest);
            text.resize(64);
            hashes.push_back(std::move(text));
        }
        if (hashes.size() == sinks.size()) return hashes;
    }
    std::vector<std::string> hashes;
    for (std::initializer_list<int> fields : fieldSets) hashes.push_back(getsha256hash(SerializeWithout(msg, fields)));
    return hashes;
}

std::string HashWithout(const google::protobuf::Message& msg, std::initializer_list<int> fields)
{
    return HashesWithout(msg, {fields}).front();
}

std::string CalcTransactionHash(const CTransaction& tx)
{
    return HashWithout(tx, {CTransaction::kHashFieldNumber, CTransaction::kVerifySignFieldNumber});
}

std::string CalcBlockHash(const CBlock& block)
{
    return HashWithout(block, {CBlock::kHashFieldNumber, CBlock::kSignFieldNumber});
}

void CalcBlockHashAndSignPayload(const CBlock& block, std::string& hash, std::string& payload)
{
    std::vector<std::string> hashes =
        HashesWithout(block, {{CBlock::kHashFieldNumber, CBlock::kSignFieldNumber}, {CBlock::kSignFieldNumber}});
    hash = std::move(hashes[0]);
    payload = std::move(hashes[1]);
}

std::string CalcBlockMerkle(const CBlock& cblock)
{
    if (cblock.txs_size() == 0)
    {
        return "";
    }
    // All levels live in one growing list; `start` is the first node of the
    // current level and `count` its width.
    std::vector<std::string> nodes;
    nodes.reserve(2 * cblock.txs_size());
    for (const CTransaction& tx : cblock.txs())
    {
        nodes.push_back(tx.hash());
    }
    size_t start = 0;
    size_t count = nodes.size();
    while (count > 1)
    {
        for (size_t i = 0; i < count; i += 2)
        {
            const size_t j = std::min(i + 1, count - 1);
            std::string joined = getsha256hash(nodes[start + i]) + getsha256hash(nodes[start + j]);
            nodes.push_back(getsha256hash(joined));
        }
        start += count;
        count = (count + 1) / 2;
    }
    return nodes.back();
}

bool IsNeedAgent(const CTransaction& tx)
{
    const auto& owners = tx.utxo().owner();
    return std::find(owners.begin(), owners.end(), tx.identity()) == owners.end();
}

std::string InputSigner(const CTransaction& tx, const CTxInput& vin, bool multi_sign)
{
    if (!vin.contractaddr().empty())
    {
        const bool contractKind = tx.txtype() == global::ca::kTxTypeDeployContract ||
                                  tx.txtype() == global::ca::kTxTypeCallContract;
        return contractKind ? vin.contractaddr() : std::string();
    }
    return GetBase58Addr(vin.vinsign().pub(), multi_sign ? kBase58Ver_MultiSign : kBase58Ver_Normal);
}

namespace {

// Who holds the outputs input vinIndex spends, given its signer.
std::string OutputHolder(const CTransaction& tx, int vinIndex, std::string signer)
{
    if (vinIndex == 0 && tx.txtype() == global::ca::kTxTypeUnstake) return global::ca::kVirtualStakeAddr;
    if (vinIndex == 0 && tx.txtype() == global::ca::kTxTypeDisinvest) return global::ca::kVirtualInvestAddr;
    return signer;
}

}  // namespace

std::string DeployedContractAddr(const CTransaction& tx)
{
    if (tx.txtype() != global::ca::kTxTypeDeployContract || tx.utxo().vin_size() == 0) return std::string();
    const std::string deployer = GetBase58Addr(tx.utxo().vin(0).vinsign().pub(), kBase58Ver_Normal);
    return evm_utils::generateContractAddr(deployer + tx.hash());
}

std::vector<std::string> SpentOutputs(const CTransaction& tx)
{
    const bool multiSign = IsMultiSign(tx);
    std::vector<std::string> spent;
    for (int i = 0; i < tx.utxo().vin_size(); ++i)
    {
        const CTxInput& vin = tx.utxo().vin(i);
        const std::string holder = OutputHolder(tx, i, InputSigner(tx, vin, multiSign));
        for (const CTxPrevOutput& prevout : vin.prevout()) spent.push_back(prevout.hash() + "_" + holder);
    }
    return spent;
}

namespace {

// The contracts a deploy's or call's run changed, by its "TxInfo": those it
// moved the latest transaction of ("PrevHash"), destroyed ("selfdestructs")
// or wrote storage records of ("Storage" keys contract + "_" + node hash; a
// "...rootHash" entry alone is a read, and the "_"-led records of a deploy
// belong to the contract it creates, which no other transaction can name).
// Data that does not parse names none: such a transaction fails its checks.
void AddChangedContracts(const CTransaction& tx, std::vector<std::string>& keys)
{
    if (tx.txtype() != global::ca::kTxTypeDeployContract && tx.txtype() != global::ca::kTxTypeCallContract) return;
    const nlohmann::json data = json_bounds::ParseOrDiscard(tx.data());
    if (!data.is_object()) return;
    const auto info = data.find("TxInfo");
    if (info == data.end() || !info->is_object()) return;
    for (const char* member : {"PrevHash", "selfdestructs"})
    {
        const auto found = info->find(member);
        if (found == info->end() || !found->is_object()) continue;
        for (const auto& entry : found->items())
        {
            if (entry.key().empty()) continue;
            // An address the run found no contract at reads that it is
            // empty: only the deploy that makes a contract there changes
            // that, so two such runs stay apart.
            const bool absent = entry.value().is_string() && entry.value().get_ref<const std::string&>().empty();
            keys.push_back(absent ? kReadsKey + ("#" + entry.key()) : "#" + entry.key());
        }
    }
    // A deploy makes the contract at its address: it meets every run that
    // named that address, empty or not.
    if (tx.txtype() == global::ca::kTxTypeDeployContract)
    {
        const std::string made = DeployedContractAddr(tx);
        if (!made.empty())
        {
            keys.push_back("#" + made);
            keys.push_back(kChangesKey + ("#" + made));
        }
    }
    const auto storage = info->find("Storage");
    if (storage == info->end() || !storage->is_object()) return;
    static const std::string kRootSuffix = "rootHash";
    for (const auto& entry : storage->items())
    {
        const std::string& key = entry.key();
        if (key.size() >= kRootSuffix.size() &&
            key.compare(key.size() - kRootSuffix.size(), kRootSuffix.size(), kRootSuffix) == 0)
            continue;
        const size_t cut = key.find('_');
        if (cut == std::string::npos || cut == 0) continue;
        keys.push_back("#" + key.substr(0, cut));
    }
}

// The rules that allow a kind only once, or up to a limit, per address:
// the store alone cannot tell whether another transaction not yet saved
// already used the allowance, so each is a key that two transactions of
// one block, of the pending pool or of sibling blocks may not share. A
// bonus claim: one per node and day, the day of its own time (so every
// node computes the same key). A stake: one per staking address. An
// investment: one per investor and, as the per-node limits on investors
// and amount are summed from the store, one per node in flight. A
// declaration: one per multi-signature address. Data that does not parse
// names none: such a transaction fails its checks. A transfer out of a
// multi-signature address shares its declaration's key: whether it needs
// co-signers, and which, depends on that declaration being saved.
//
// Some kinds read what another kind changes: an investment in a node and
// the node's claim need its stake, which the node's stake makes and its
// unstake returns; the claim pays the node's investors as the store holds
// them, and an investment is held to limits on them, which a disinvest
// from the node, or an investment in it, changes. These pairs conflict through directed
// keys ("!>" changes, "!<" reads: only a change meets a read), so that
// claims of other days, or several investments in one node, stay apart.
void AddOnceOnlyKeys(const CTransaction& tx, std::vector<std::string>& keys)
{
    const uint32_t type = tx.txtype();
    switch (type)
    {
        case global::ca::kTxTypeTx:
            if (IsMultiSign(tx)) keys.push_back("!declare:" + tx.utxo().owner(0));
            return;
        case global::ca::kTxTypeBonus:
        {
            const std::string day = std::to_string(MagicSingleton<TimeUtil>::GetInstance()->getPeriod(tx.time()));
            for (const std::string& owner : tx.utxo().owner())
            {
                keys.push_back("!bonus:" + owner + ":" + day);
                keys.push_back(kReadsKey + std::string("node:") + owner);
                keys.push_back(kReadsKey + std::string("investors:") + owner);
            }
            // The amounts a claim states are worked out from the chain's
            // totals at the end of the day before its own: the records of
            // any other day, and any disinvest, move them.
            keys.push_back(kOtherDaysKey + day);
            keys.push_back(kOtherDaysKey);
            keys.push_back(kReadsKey + std::string("invtotal"));
            return;
        }
        case global::ca::kTxTypeStake:
            // A stake makes its address a staked node, which an investment
            // in it and its claims read; it also reads that the address is
            // not staked already, which its unstake changes.
            for (const std::string& owner : tx.utxo().owner())
            {
                keys.push_back("!stake:" + owner);
                keys.push_back(kChangesKey + std::string("node:") + owner);
                keys.push_back(kReadsKey + std::string("node:") + owner);
            }
            return;
        case global::ca::kTxTypeUnstake:
            for (const std::string& owner : tx.utxo().owner())
                keys.push_back(kChangesKey + std::string("node:") + owner);
            return;
        case global::ca::kTxTypeInvest:
        case global::ca::kTxTypeDisinvest:
        case global::ca::kTxTypeDeclaration:
            break;
        default:
            return;
    }
    const nlohmann::json data = json_bounds::ParseOrDiscard(tx.data());
    if (!data.is_object()) return;
    const auto info = data.find("TxInfo");
    if (info == data.end() || !info->is_object()) return;
    if (type == global::ca::kTxTypeInvest || type == global::ca::kTxTypeDisinvest)
    {
        const auto node = info->find("BonusAddr");
        const bool named = node != info->end() && node->is_string();
        if (type == global::ca::kTxTypeDisinvest)
        {
            if (named) keys.push_back(kChangesKey + std::string("investors:") + node->get<std::string>());
            // It frees its investor to invest again, and moves the total
            // investment whatever the day of the investment it returns.
            for (const std::string& owner : tx.utxo().owner()) keys.push_back("!invest:" + owner);
            keys.push_back(kChangesKey + std::string("invtotal"));
            return;
        }
        for (const std::string& owner : tx.utxo().owner()) keys.push_back("!invest:" + owner);
        if (named)
        {
            keys.push_back("!investin:" + node->get<std::string>());
            keys.push_back(kReadsKey + std::string("node:") + node->get<std::string>());
            // The limits on a node's investors and their sum read what a
            // disinvest from it changes.
            keys.push_back(kReadsKey + std::string("investors:") + node->get<std::string>());
            keys.push_back(kChangesKey + std::string("investors:") + node->get<std::string>());
        }
        return;
    }
    const auto pub = info->find("MultiSignPub");
    if (pub == info->end() || !pub->is_string()) return;
    keys.push_back("!declare:" + GetBase58Addr(Base64Decode(pub->get<std::string>()), kBase58Ver_MultiSign));
}

}  // namespace

std::string ConflictPartner(const std::string& key)
{
    if (!IsDirectedKey(key)) return key;
    std::string partner = key;
    partner[1] = key[1] == '<' ? '>' : '<';
    return partner;
}

bool DaysMeet(const std::string& day, const std::string& other)
{
    constexpr size_t kDay = 6;    // "!>day:"
    constexpr size_t kOther = 7;  // "!<days~"
    return day.size() > kDay && other.size() > kOther && day.compare(0, kDay, kDayKey) == 0 &&
           other.compare(0, kOther, kOtherDaysKey) == 0 &&
           day.compare(kDay, std::string::npos, other, kOther, std::string::npos) != 0;
}

namespace {

// Whether the ascending list b holds a key that DaysMeet pairs with key,
// which is a day key (as_day) or a read of other days.
bool MeetsDays(const std::vector<std::string>& b, const std::string& key, bool as_day)
{
    const std::string prefix = as_day ? kOtherDaysKey : kDayKey;
    for (auto it = std::upper_bound(b.begin(), b.end(), prefix); it != b.end() && it->compare(0, prefix.size(), prefix) == 0;
         ++it)
    {
        if (as_day ? DaysMeet(key, *it) : DaysMeet(*it, key)) return true;
    }
    return false;
}

void SortDistinct(std::vector<std::string>& keys)
{
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

bool KeysConflict(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    const bool b_reads_days = std::binary_search(b.begin(), b.end(), std::string(kOtherDaysKey));
    return std::any_of(a.begin(), a.end(), [&](const std::string& key) {
        if (!IsDirectedKey(key)) return std::binary_search(b.begin(), b.end(), key);
        if (key.compare(0, 6, kDayKey) == 0) return b_reads_days && MeetsDays(b, key, true);
        if (key.size() > 7 && key.compare(0, 7, kOtherDaysKey) == 0) return MeetsDays(b, key, false);
        return std::binary_search(b.begin(), b.end(), ConflictPartner(key));
    });
}

std::vector<std::string> ConflictKeys(const CTransaction& tx)
{
    std::vector<std::string> keys = SpentOutputs(tx);
    // An output is named by its transaction's hash, which the stateless
    // check holds only to its length: a text chosen to begin like another
    // kind's key ("!<days~" meets every day of the chain) would stand for
    // that kind. No transaction's hash begins so, so such an output is
    // never held and its key is only set apart from the others' names.
    for (std::string& key : keys)
    {
        if (!key.empty() && (key[0] == '!' || key[0] == '#')) key.insert(0, 1, '_');
    }
    AddChangedContracts(tx, keys);
    AddOnceOnlyKeys(tx, keys);
    // The gas it burns, and the claim or investment it adds, go to the
    // records of its own day.
    keys.push_back(kDayKey + std::to_string(MagicSingleton<TimeUtil>::GetInstance()->getPeriod(tx.time())));
    SortDistinct(keys);
    return keys;
}

std::vector<std::string> BlockKeys(const CBlock& block)
{
    std::vector<std::string> keys;
    std::unordered_set<std::string> signers;
    for (int i = 1; i < block.sign_size(); ++i) signers.insert(block.sign(i).pub());
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        for (std::string& key : ConflictKeys(tx)) keys.push_back(std::move(key));
        for (int i = IsNeedAgent(tx) ? 0 : 1; i < tx.verifysign_size(); ++i) signers.insert(tx.verifysign(i).pub());
    }
    // A qualified node holds a stake and enough investment: both are read.
    for (const std::string& pub : signers)
    {
        const std::string addr = GetBase58Addr(pub, kBase58Ver_Normal);
        keys.push_back(kReadsKey + std::string("node:") + addr);
        keys.push_back(kReadsKey + std::string("investors:") + addr);
    }
    // Its signers' counts and the block count of its day.
    keys.push_back(kDayKey + std::to_string(MagicSingleton<TimeUtil>::GetInstance()->getPeriod(block.time())));
    SortDistinct(keys);
    return keys;
}

int VerifySign(const CSign& sign, const std::string& serHash)
{
    if (sign.sign().empty() || sign.pub().empty())
    {
        return -1;
    }
    if (serHash.empty())
    {
        return -2;
    }
    // A block names the same few signers over and over (its 15 signers,
    // the flow signers of every transaction): each thread keeps the keys it
    // parsed last instead of building a key object per signature.
    using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    thread_local std::unordered_map<std::string, KeyPtr> parsedKeys;
    auto found = parsedKeys.find(sign.pub());
    if (found == parsedKeys.end())
    {
        EVP_PKEY* raw = nullptr;
        if (!GetEDPubKeyByBytes(sign.pub(), raw))
        {
            ERRORLOG("\033[31mGet public key from bytes failed!\033[0m");
            return -3;
        }
        constexpr size_t kMaxParsedKeys = 256;
        if (parsedKeys.size() >= kMaxParsedKeys) parsedKeys.clear();
        found = parsedKeys.emplace(sign.pub(), KeyPtr(raw, &EVP_PKEY_free)).first;
    }
    EVP_PKEY* const key = found->second.get();
    if (!ED25519VerifyMessage(serHash, key, sign.sign()))
    {
        ERRORLOG("\033[31mPublic key verify sign failed!\033[0m");
        return -4;
    }
    return 0;
}

int VerifyBlockHashAndSigns(const CBlock& block)
{
    std::string hash;
    std::string payload;
    CalcBlockHashAndSignPayload(block, hash, payload);
    if (block.hash() != hash) return -3;
    // A signature repeated word for word has the verdict of its first copy:
    // it is verified once, so that a block padded with copies of one valid
    // signature costs no more than the distinct ones, and the repeats are
    // found in a set, not by a scan that grows with their number.
    std::unordered_set<std::string> verified;
    for (const CSign& sign : block.sign())
    {
        std::string key;
        key.reserve(sign.pub().size() + sign.sign().size() + 1);
        key.append(sign.pub()).push_back('\0');
        key.append(sign.sign());
        if (verified.count(key) != 0) continue;
        if (VerifySign(sign, payload) != 0) return -5;
        verified.insert(std::move(key));
    }
    return 0;
}

namespace {

// Kinds of transaction by `txType`.
enum : uint32_t {
    kTxTransfer = 1,
    kTxStake = 2,
    kTxUnstake = 3,
    kTxInvest = 4,
    kTxDisinvest = 5,
    kTxDeclareMultiSign = 6,
    kTxDeployContract = 7,
    kTxCallContract = 8,
    kTxBonus = 99,
};

// Whether the key's normal address is a well-formed one. The answer
// depends on the key alone, and the same few nodes flow-sign every
// transaction of a block: each thread remembers its recent answers for
// keys of a key's size.
bool HasNormalAddr(const std::string& pub)
{
    constexpr size_t kRemembered = 256;
    constexpr size_t kLongestRemembered = 64;
    const auto check = [&pub] { return CheckBase58Addr(GetBase58Addr(pub, kBase58Ver_Normal), kBase58Ver_Normal); };
    if (pub.size() > kLongestRemembered) return check();
    thread_local std::unordered_map<std::string, bool> answers;
    const auto it = answers.find(pub);
    if (it != answers.end()) return it->second;
    const bool ok = check();
    if (answers.size() >= kRemembered) answers.clear();
    answers.emplace(pub, ok);
    return ok;
}

constexpr uint64_t kMinStakeAmount = 100000000000ULL;
constexpr int kMaxVinSize = 100;
constexpr int kMaxVoutSize = 1000;
constexpr int kMaxSignAddrs = 100;

}  // namespace

int ParseMultiSignDeclaration(const nlohmann::json& info, MultiSignDeclaration& out)
{
    if (!info.is_object()) return -1;
    const auto pub = info.find("MultiSignPub");
    const auto threshold = info.find("SignThreshold");
    const auto list = info.find("SignAddrList");
    if (pub == info.end() || threshold == info.end() || list == info.end()) return -1;
    if (!pub->is_string() || !threshold->is_number_unsigned() || !list->is_array()) return -1;
    for (const nlohmann::json& entry : *list)
    {
        if (!entry.is_string()) return -1;
    }
    if (list->size() < 2 || list->size() > static_cast<size_t>(kMaxSignAddrs)) return -2;
    std::vector<std::string> signers;
    signers.reserve(list->size());
    for (const nlohmann::json& entry : *list)
    {
        if (!CheckBase58Addr(entry.get<std::string>(), kBase58Ver_Normal)) return -3;
        signers.push_back(entry.get<std::string>());
    }
    if (std::set<std::string>(signers.begin(), signers.end()).size() != signers.size()) return -4;
    const uint64_t needed = threshold->get<uint64_t>();
    if (signers.size() < needed) return -5;
    out.multiSignPub = pub->get<std::string>();
    out.signers = std::move(signers);
    out.threshold = needed;
    return 0;
}

namespace {

bool IsContractKind(uint32_t type) { return type == kTxDeployContract || type == kTxCallContract; }

// Kinds with exactly one owner.
bool IsOneOwnerKind(uint32_t type)
{
    return type == kTxStake || type == kTxUnstake || type == kTxInvest || type == kTxDisinvest ||
           type == kTxBonus || type == kTxDeclareMultiSign;
}

// WholeTxSigners, giving up (false) once more than `most` are found.
bool SigningOwners(const CTransaction& tx, size_t most, std::vector<std::string>& out)
{
    out.clear();
    std::set<std::string> contracts;
    if (IsContractKind(tx.txtype()))
    {
        for (const CTxInput& vin : tx.utxo().vin())
        {
            if (!vin.contractaddr().empty()) contracts.insert(vin.contractaddr());
        }
    }
    std::set<std::string> seen;
    for (const std::string& owner : tx.utxo().owner())
    {
        if (contracts.count(owner) != 0 || !seen.insert(owner).second) continue;
        if (out.size() == most) return false;
        out.push_back(owner);
    }
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lower-case hex only: one text per byte string, so that nobody can give a
// signed transaction a second hash by writing its signatures otherwise.
bool ReadHex(const char* text, size_t bytes, std::string& out)
{
    out.resize(bytes);
    for (size_t i = 0; i < bytes; ++i)
    {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<char>(high * 16 + low);
    }
    return true;
}

// Step 1b of the stateless check: the owners' signatures of the whole
// transaction over `text`. At most one signer per input a transaction may
// have (each signer must sign one), and the signatures are counted and
// sized before any is read; then each must be by its owner's key (the key
// whose address of the owner's version is the owner) and verify. The
// declaration's last one, by the declared key, is read here and checked
// with the data.
int CheckOwnerSigns(const CTransaction& tx, const std::string& text, std::vector<std::string>& signers,
                    std::vector<CSign>& signs)
{
    if (!SigningOwners(tx, kMaxVinSize, signers) || signers.empty())
    {
        ERRORLOG("transaction {}: its owners cannot all have signed an input", tx.hash());
        return -77;
    }
    const size_t count = signers.size() + (tx.txtype() == kTxDeclareMultiSign ? 1 : 0);
    if (!ReadOwnerSigns(tx.reserve0(), count, signs))
    {
        ERRORLOG("transaction {} does not carry its {} owner signatures of the whole transaction", tx.hash(), count);
        return -77;
    }
    for (size_t i = 0; i < signers.size(); ++i)
    {
        const Base58Ver version =
            CheckBase58Addr(signers[i], kBase58Ver_MultiSign) ? kBase58Ver_MultiSign : kBase58Ver_Normal;
        if (GetBase58Addr(signs[i].pub(), version) != signers[i] || VerifySign(signs[i], text) != 0)
        {
            ERRORLOG("transaction {}: the signature of the whole transaction by owner {} is missing or wrong",
                     tx.hash(), signers[i]);
            return -77;
        }
    }
    return 0;
}

// What step 2 keeps of the "TxInfo" for the output checks.
struct KindInfo {
    uint64_t stakeAmount = 0;
    uint64_t investAmount = 0;
};

// Reads the keys of the transaction's kind from its "TxInfo"; 0 or a code.
// Exceptions of the JSON reader are left to the caller's guard.
int CheckTxInfo(const CTransaction& tx, nlohmann::json& txInfo, KindInfo& kept, const CSign& declaredSign,
                const std::string& ownerText)
{
    switch (tx.txtype())
    {
    case kTxTransfer:
    case kTxDeployContract:
        return 0;
    case kTxCallContract:
        // The coins a call hands on are amounts like any other; whether
        // they are present is the store check's concern.
        for (const char* key : {"contractTip", "contractTransfer"})
        {
            if (txInfo.contains(key)) (void)TxInfoAmount(txInfo[key]);
        }
        return 0;
    case kTxStake:
    {
        kept.stakeAmount = TxInfoAmount(txInfo["StakeAmount"]);
        if (txInfo["StakeType"].get<std::string>() != global::ca::kStakeTypeNet)
        {
            ERRORLOG("Stake type can only be online stake and public network stake!");
            return -14;
        }
        return 0;
    }
    case kTxUnstake:
        return txInfo["UnstakeUtxo"].get<std::string>().size() == 64 ? 0 : -15;
    case kTxInvest:
    {
        kept.investAmount = TxInfoAmount(txInfo["InvestAmount"]);
        if (!CheckBase58Addr(txInfo["BonusAddr"].get<std::string>(), kBase58Ver_All))
        {
            return -16;
        }
        if (txInfo["InvestType"].get<std::string>() != global::ca::kInvestTypeNormal)
        {
            ERRORLOG("the invest type can only be invest licence and reserve invest licence!");
            return -17;
        }
        return 0;
    }
    case kTxDisinvest:
        return txInfo["DisinvestUtxo"].get<std::string>().size() == 64 ? 0 : -18;
    case kTxBonus:
        if (TxInfoUnsigned(txInfo["BonusAddrList"]) != static_cast<uint64_t>(tx.utxo().vout_size())) return -19;
        (void)TxInfoAmount(txInfo["BonusAmount"]);
        return 0;
    case kTxDeclareMultiSign:
    {
        MultiSignDeclaration declaration;
        const int parsed = ParseMultiSignDeclaration(txInfo, declaration);
        if (parsed == -1) return -26;
        const std::string declared =
            GetBase58Addr(Base64Decode(declaration.multiSignPub), kBase58Ver_MultiSign);
        if (tx.utxo().vout_size() != 3 && tx.utxo().vout(1).addr() != declared)
        {
            return -20;
        }
        if (parsed == -2) return -21;
        if (parsed == -3) return -22;
        if (parsed == -4) return -23;
        if (parsed == -5) return -24;
        // The declared key signs too: nobody who saw the declaration on its
        // way can declare the address first with co-signers of his own.
        if (declaredSign.pub() != Base64Decode(declaration.multiSignPub) || VerifySign(declaredSign, ownerText) != 0)
        {
            ERRORLOG("declaration {} is not signed by the key it declares", tx.hash());
            return -78;
        }
        return 0;
    }
    default:
        ERRORLOG("Unknown tx type!");
        return -25;
    }
}

// The output checks of step 6 for every output but the last, by kind; 0,
// a code, or 1 for an output that is skipped and not collected.
int CheckVout(const CTransaction& tx, int index, const KindInfo& kept,
              const std::set<std::string>& owners)
{
    const CTxOutput& vout = tx.utxo().vout(index);
    const uint32_t type = tx.txtype();
    if (type == kTxStake && index == 0)
    {
        if (vout.addr() != global::ca::kVirtualStakeAddr || !IsLegalAmount(vout.value()) ||
            static_cast<uint64_t>(vout.value()) != kept.stakeAmount)
        {
            ERRORLOG("\033[31mThe pledge amount should be consistent with the output!\033[0m");
            return -46;
        }
        if (vout.value() < static_cast<int64_t>(kMinStakeAmount))
        {
            ERRORLOG("\033[31mThe pledge amount should be consistent with the output!\033[0m");
            return -47;
        }
        return 0;
    }
    if (type == kTxStake && index == 1)
    {
        return CheckBase58Addr(vout.addr(), kBase58Ver_Normal) && IsLegalAmount(vout.value()) ? 0 : -48;
    }
    if (type == kTxInvest && index == 0)
    {
        if (vout.addr() != global::ca::kVirtualInvestAddr || !IsLegalAmount(vout.value()) ||
            static_cast<uint64_t>(vout.value()) != kept.investAmount)
        {
            ERRORLOG("\033[31mThe invest amount should be consistent with the output!\033[0m");
            return -50;
        }
        return 0;
    }
    if (type == kTxInvest && index == 1)
    {
        return CheckBase58Addr(vout.addr(), kBase58Ver_Normal) && IsLegalAmount(vout.value()) ? 0 : -51;
    }
    if (type == kTxDeclareMultiSign && index == 0)
    {
        return CheckBase58Addr(vout.addr(), kBase58Ver_MultiSign) && IsLegalAmount(vout.value()) ? 0 : -53;
    }
    if (type == kTxDeclareMultiSign && index == 1)
    {
        return CheckBase58Addr(vout.addr(), kBase58Ver_Normal) && vout.addr() == *owners.begin() &&
                       IsLegalAmount(vout.value())
                   ? 0
                   : -54;
    }
    if (type == kTxDeployContract)
    {
        if ((index == 0 && vout.addr() != global::ca::kVirtualDeployContractAddr) || !IsLegalAmount(vout.value()))
        {
            ERRORLOG("\033[31mThe DeployContract amount should be consistent with the output!\033[0m");
            return -56;
        }
        return 0;
    }
    if (type == kTxCallContract && index == 0 && vout.addr() == global::ca::kVirtualDeployContractAddr)
    {
        if (!IsLegalAmount(vout.value()))
        {
            ERRORLOG("The amount in the output must be Greater than 0!");
            return -59;
        }
        return 1;
    }
    if (!CheckBase58Addr(vout.addr(), kBase58Ver_All))
    {
        ERRORLOG("Check Base58Addr failed!");
        return -58;
    }
    if (!IsLegalAmount(vout.value()))
    {
        ERRORLOG("The amount in the output must be Greater than 0!");
        return -59;
    }
    return 0;
}

}  // namespace

int MemVerifyTransactionTx(const CTransaction& tx)
{
    const uint64_t startTime = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
    const CTxUtxo& utxo = tx.utxo();
    const uint32_t type = tx.txtype();
    const bool contractKind = IsContractKind(type);

    // Step 1: envelope.
    if (tx.version() != 0) return -1;
    if (GetTransactionType(tx) != 1) return -2;
    if (tx.time() <= global::ca::kGenesisTime) return -3;
    if (tx.hash().size() != 64) return -4;
    // The flow signature of step 9 is made over this same text; the owners'
    // of step 1b over the text without their own signatures.
    const std::vector<std::string> texts =
        HashesWithout(tx, {{CTransaction::kHashFieldNumber, CTransaction::kVerifySignFieldNumber},
                           {CTransaction::kHashFieldNumber, CTransaction::kVerifySignFieldNumber,
                            CTransaction::kReserve0FieldNumber}});
    const std::string& txHash = texts[0];
    const std::string& ownerText = texts[1];
    if (tx.hash() != txHash) return -5;
    if (tx.identity().empty()) return -6;
    if (!CheckBase58Addr(tx.identity(), kBase58Ver_All)) return -7;
    if (utxo.owner_size() == 0) return -8;
    if (utxo.vin_size() < 1 || utxo.vin_size() > kMaxVinSize)
    {
        ERRORLOG("The number of vins must be less than or equal to 100!");
        return -9;
    }
    if (utxo.vout_size() < 3) return -10;
    if (utxo.multisign_size() == 0) return -11;

    // Step 1b: every owner signed the whole transaction, before anything
    // reads what it signed.
    std::vector<std::string> signingOwners;
    std::vector<CSign> ownerSigns;
    if (const int ret = CheckOwnerSigns(tx, ownerText, signingOwners, ownerSigns); ret != 0) return ret;

    // Step 2: "TxInfo" of the kind; a transfer's data is not read.
    KindInfo kept;
    if (type != kTxTransfer)
    {
        nlohmann::json txInfo;
        try
        {
            nlohmann::json data = json_bounds::Parse(tx.data());
            txInfo = data["TxInfo"];
        }
        catch (...)
        {
            return -12;
        }
        if (tx.consensus() != static_cast<uint32_t>(global::ca::kConsensus)) return -13;
        try
        {
            const int ret = CheckTxInfo(tx, txInfo, kept, ownerSigns.back(), ownerText);
            if (ret != 0) return ret;
        }
        catch (const std::exception& e)
        {
            std::cerr << e.what() << std::endl;
            return -26;
        }
    }

    // Step 3: the one-owner kinds but the bonus pay exactly three outputs.
    if (IsOneOwnerKind(type) && type != kTxBonus && utxo.vout_size() != 3)
    {
        ERRORLOG("The number of vouts must be equal to 3!");
        return -27;
    }

    // Step 4: owners.
    const std::set<std::string> owners(utxo.owner().begin(), utxo.owner().end());
    int multiSignOwners = 0;
    for (const std::string& owner : owners)
    {
        if (type == kTxTransfer)
        {
            if (!CheckBase58Addr(owner, kBase58Ver_All)) return -30;
        }
        else if (CheckBase58Addr(owner, kBase58Ver_MultiSign))
        {
            return -29;
        }
        if (CheckBase58Addr(owner, kBase58Ver_MultiSign)) ++multiSignOwners;
    }
    if (IsOneOwnerKind(type) && owners.size() != 1)
    {
        ERRORLOG("The owner size of the following five types of transactions must be 1!");
        return -31;
    }
    if ((type == kTxTransfer || contractKind) && owners.size() != static_cast<size_t>(utxo.owner_size()))
    {
        ERRORLOG("Txowner does not allow duplicate!");
        return -32;
    }
    if (owners.size() >= 2 && multiSignOwners >= 2) return -33;

    // Step 5: inputs.
    const bool isMultiSign = IsMultiSign(tx);
    std::set<std::string> vinSigners;
    std::set<std::string> inputKeys;
    // The outputs the prevOuts spend, as the store check reads them
    // (SpentOutputs): each counts once however often it is named.
    std::set<std::string> spentOutputs;
    uint64_t prevOutCount = 0;
    for (int vinIndex = 0; vinIndex < utxo.vin_size(); ++vinIndex)
    {
        const CTxInput& vin = utxo.vin(vinIndex);
        const bool hasContractAddr = !vin.contractaddr().empty();
        if (!hasContractAddr && vin.vinsign().pub().empty()) return -34;
        if (hasContractAddr && contractKind && !vin.vinsign().pub().empty()) return -36;
        const std::string signer = InputSigner(tx, vin, isMultiSign);
        if (!CheckBase58Addr(signer, kBase58Ver_All))
        {
            ERRORLOG("Check Base58Addr failed!");
            return -35;
        }
        if (vin.prevout_size() == 0) return -36;
        for (const CTxPrevOutput& prevout : vin.prevout())
        {
            if (prevout.hash().size() != 64) return -37;
        }
        vinSigners.insert(signer);
        const std::string holder = OutputHolder(tx, vinIndex, signer);
        for (const CTxPrevOutput& prevout : vin.prevout())
        {
            inputKeys.insert(prevout.hash() + "_" + std::to_string(prevout.n()));
            spentOutputs.insert(prevout.hash() + "_" + holder);
            ++prevOutCount;
        }
    }
    if (vinSigners != owners)
    {
        ERRORLOG("Txowner and VIN signers are not consistent!");
        return -38;
    }
    for (int k = 0; k < utxo.vin_size(); ++k)
    {
        if (utxo.vin(k).sequence() != static_cast<uint32_t>(k))
        {
            ERRORLOG("\033[31mThe sequence of VIN is not consistent!\033[0m");
            return -39;
        }
    }
    // An output named twice would count twice in the input total while it
    // is spent once: whatever the kind, every prevOut spends an output of
    // its own. Beyond that, an unstake or disinvest may repeat one
    // hash-and-index key and a deploy or call any, as long as the repeats
    // name different outputs (the same index of one transaction under
    // different holders).
    const bool outputRepeated = spentOutputs.size() != prevOutCount;
    if (type == kTxUnstake || type == kTxDisinvest)
    {
        if (outputRepeated || (inputKeys.size() != prevOutCount && inputKeys.size() != prevOutCount - 1))
        {
            ERRORLOG("Vin cannot be repeated except for the redeem or divest transaction!");
            return -40;
        }
    }
    else if (outputRepeated || (!contractKind && inputKeys.size() != prevOutCount))
    {
        ERRORLOG("Vin cannot be repeated except for the redeem or divest transaction!");
        return -41;
    }

    // Step 6: outputs; the last one burns the gas.
    if (utxo.vout_size() > kMaxVoutSize) return -42;
    std::set<std::string> voutAddrs;
    const int lastVout = utxo.vout_size() - 1;
    for (int l = 0; l <= lastVout; ++l)
    {
        const CTxOutput& vout = utxo.vout(l);
        if (l == lastVout)
        {
            if (vout.addr() != global::ca::kVirtualBurnGasAddr)
            {
                ERRORLOG("Destroy address is not a virtual address !");
                return -43;
            }
            uint64_t gas = 0;
            if (CalculateGas(tx, gas) != 0)
            {
                ERRORLOG("CalculateGas error gas = {}", gas);
                return -44;
            }
            if (!IsLegalAmount(vout.value()) || static_cast<uint64_t>(vout.value()) != gas)
            {
                ERRORLOG("Destroy amount error !");
                return -45;
            }
        }
        else
        {
            const int ret = CheckVout(tx, l, kept, owners);
            if (ret == 1) continue;
            if (ret != 0) return ret;
        }
        voutAddrs.insert(vout.addr());
    }
    if (vinSigners.size() >= 2 && !contractKind)
    {
        size_t outside = 0;
        for (const std::string& addr : voutAddrs)
        {
            if (vinSigners.count(addr) == 0) ++outside;
        }
        if (outside > 2)
        {
            ERRORLOG("\033[31mMulti-to-Multi transaction is not allowed!\033[0m");
            return -60;
        }
    }

    // Step 7: input signatures, unless the multiSign signature of step 8
    // covers them: one-owner kinds and the one-to-one transfer shape.
    const bool singleOwnerShape = utxo.owner_size() == 1 && utxo.multisign_size() == utxo.vin_size() &&
                                  utxo.vout_size() == 3 && utxo.vout(1).addr() == utxo.owner(0);
    if ((type == kTxTransfer || contractKind) && !singleOwnerShape)
    {
        for (const CTxInput& vin : utxo.vin())
        {
            if (!vin.contractaddr().empty() && contractKind)
            {
                if (!vin.vinsign().pub().empty()) return -99;
                continue;
            }
            if (VerifySign(vin.vinsign(), HashWithout(vin, {CTxInput::kVinSignFieldNumber})) != 0) return -65;
        }
    }

    // Step 8: the UTXO signature. The entries are counted before any is
    // verified: one per signing owner (the owners but the contracts, each
    // once, in owner order), since the transaction hash covers them and a
    // relay must not give a signed transaction a second hash by repeating or
    // reordering them; a multi-signature address's transfer carries its own
    // key first and then at most one entry per co-signer it may declare.
    if (isMultiSign)
    {
        if (utxo.multisign_size() > 1 + kMaxSignAddrs) return -66;
        std::set<std::string> keys;
        for (const CSign& sign : utxo.multisign())
        {
            if (!keys.insert(sign.pub()).second) return -66;
        }
    }
    else if (static_cast<size_t>(utxo.multisign_size()) != signingOwners.size())
    {
        return -66;
    }
    const std::string utxoHash = HashWithout(utxo, {CTxUtxo::kMultiSignFieldNumber});
    std::vector<const CSign*> verified;
    for (const CSign& sign : utxo.multisign())
    {
        // A signature repeated word for word has the verdict of its first
        // copy.
        const auto same = [&](const CSign* v) { return v->sign() == sign.sign() && v->pub() == sign.pub(); };
        if (std::any_of(verified.begin(), verified.end(), same)) continue;
        if (VerifySign(sign, utxoHash) != 0) return -67;
        verified.push_back(&sign);
    }
    if (isMultiSign)
    {
        if (utxo.owner(0) != GetBase58Addr(utxo.multisign(0).pub(), kBase58Ver_MultiSign)) return -68;
    }
    else
    {
        for (size_t i = 0; i < signingOwners.size(); ++i)
        {
            if (GetBase58Addr(utxo.multisign(static_cast<int>(i)).pub(), kBase58Ver_Normal) != signingOwners[i])
            {
                ERRORLOG("Txowner and multi sign signers are not consistent!");
                return -69;
            }
        }
    }

    // Step 9: flow signatures and reserved fields.
    if (tx.verifysign_size() > global::ca::kFlowSignNodeCount) return -70;
    if (tx.verifysign_size() > 0)
    {
        const CSign& first = tx.verifysign(0);
        const std::string addr = GetBase58Addr(first.pub(), kBase58Ver_Normal);
        if (addr != tx.identity())
        {
            ERRORLOG("tx verify sign size = {} ", tx.verifysign_size());
            ERRORLOG("addr = {} , tx identity = {} ", addr, tx.identity());
            return -71;
        }
        if (!CheckBase58Addr(addr, kBase58Ver_Normal)) return -72;
        if (VerifySign(first, txHash) != 0) return -73;
    }
    for (int i = 1; i < tx.verifysign_size(); ++i)
    {
        if (!HasNormalAddr(tx.verifysign(i).pub())) return -74;
    }
    if (!tx.info().empty()) return -75;
    if (!tx.reserve1().empty()) return -76;

    // Step 10.
    if (type == kTxTransfer)
    {
        const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
        MagicSingleton<ZAVbenchmark>::GetInstance()->AddtransactionMemVerifyMap(tx.hash(), now - startTime);
    }
    return 0;
}

std::string TxInfoText(const nlohmann::json& txInfo)
{
    nlohmann::json data;
    data["TxInfo"] = txInfo;
    return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CalcOwnerSignText(const CTransaction& tx)
{
    return HashWithout(tx, {CTransaction::kHashFieldNumber, CTransaction::kVerifySignFieldNumber,
                            CTransaction::kReserve0FieldNumber});
}

std::vector<std::string> WholeTxSigners(const CTransaction& tx)
{
    std::vector<std::string> signers;
    SigningOwners(tx, SIZE_MAX, signers);
    return signers;
}

size_t OwnerSignCount(const CTransaction& tx)
{
    return WholeTxSigners(tx).size() + (tx.txtype() == kTxDeclareMultiSign ? 1 : 0);
}

std::string WriteOwnerSigns(const std::vector<CSign>& signs)
{
    std::string text;
    text.reserve(signs.size() * kOwnerSignTextSize);
    for (const CSign& sign : signs)
    {
        AppendHex(text, sign.pub().data(), sign.pub().size());
        AppendHex(text, sign.sign().data(), sign.sign().size());
    }
    return text;
}

bool ReadOwnerSigns(const std::string& text, size_t count, std::vector<CSign>& signs)
{
    signs.clear();
    if (count > text.size() / kOwnerSignTextSize || text.size() != count * kOwnerSignTextSize) return false;
    signs.resize(count);
    std::string pub, sign;
    for (size_t i = 0; i < count; ++i)
    {
        const char* entry = text.data() + i * kOwnerSignTextSize;
        if (!ReadHex(entry, kOwnerSignKeyBytes, pub) ||
            !ReadHex(entry + 2 * kOwnerSignKeyBytes, kOwnerSignBytes, sign))
        {
            signs.clear();
            return false;
        }
        signs[i].set_pub(pub);
        signs[i].set_sign(sign);
    }
    return true;
}

void PrintTx(const CTransaction& tx)
{
    std::ostream& out = std::cout;
    out << std::string(120, '=') << std::endl;
    out << "\ttx.version:" << tx.version() << std::endl;
    out << "\ttx.time:" << tx.time() << std::endl;
    for (const CSign& sign : tx.verifysign())
    {
        out << "\t\tsign_pre_hash.addr:" << GetBase58Addr(sign.pub(), kBase58Ver_Normal) << std::endl;
    }
    for (const CTxInput& vin : tx.utxo().vin())
    {
        out << "\t\tvin.sequence:" << vin.sequence() << std::endl;
        for (const CTxPrevOutput& prevout : vin.prevout())
        {
            out << "\t\t\tprevout.hash:" << prevout.hash() << std::endl;
            out << "\t\t\tprevout.n:" << prevout.n() << std::endl;
        }
        if (vin.vinsign().pub().empty())
        {
            out << "\t\t\tcontractaddr:" << vin.contractaddr() << std::endl;
        }
        else
        {
            out << "\t\t\tscriptSig.addr:" << GetBase58Addr(vin.vinsign().pub(), kBase58Ver_Normal) << std::endl;
        }
    }
    for (const CTxOutput& vout : tx.utxo().vout())
    {
        out << "\t\tvout.scriptpubkey:" << vout.addr() << std::endl;
        out << "\t\tvout.value:" << vout.value() << std::endl;
    }
    out << "\ttx.owner:";
    for (const std::string& owner : tx.utxo().owner())
    {
        out << owner << ", ";
    }
    out << std::endl;
    out << "\ttx.n:" << tx.n() << std::endl;
    out << "\ttx.identity:" << tx.identity() << std::endl;
    out << "\ttx.hash:" << tx.hash() << std::endl;
    out << "\ttx.data:" << tx.data() << std::endl;
    out << "\ttx.info:" << tx.info() << std::endl;
}

void PrintBlock(const CBlock& block)
{
    std::ostream& out = std::cout;
    out << "version:" << block.version() << std::endl;
    out << "hash:" << block.hash() << std::endl;
    out << "prevhash:" << block.prevhash() << std::endl;
    out << "height:" << block.height() << std::endl;
    out << "merkleroot:" << block.merkleroot() << std::endl;
    for (const CTransaction& tx : block.txs())
    {
        PrintTx(tx);
    }
    out << "data:" << block.data() << std::endl;
    out << "info:" << block.info() << std::endl;
    out << "time:" << block.time() << std::endl;
    out << std::string(120, '=') << std::endl;
}

}  // namespace ca_algorithm
