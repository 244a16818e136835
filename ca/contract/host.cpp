/*
 * Answers what the EVM engine asks of the chain during one contract run: code, storage, balances,
 * nested calls, logs and self-destructs. Addresses are resolved once into known_, contract code is
 * loaded into accounts when an address is first touched, and storage goes through the account's
 * trie. Value moves as entries of transfers, indexed by receiver so that balances and onward
 * payments need not scan the list. A nested call runs between begin_call and end_call, and a
 * failed one is rolled back from the journal and the list sizes marked at its start. Exceptions
 * raised in a host operation end in fail, which cancels the run.
 */
#include "ca/contract/host.h"

#include <algorithm>
#include <cstring>

#include "evm/interpreter.h"
#include "include/logging.h"
#include "utils/accounts/evm_utils.h"

namespace {

// Block numbers asked for are only kept for inspection; a run with a large
// gas budget must not grow the list without bound.
constexpr size_t kMaxBlockHashRequests = 256;

// True for the addresses 1 to 9: the first 19 bytes must be zero and the last one in range, so
// 0x09 passes while the zero address and 0x0a do not.
bool isPrecompile(const evmc::address& a) {
    for (int i = 0; i < 19; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[19] >= 1 && a.bytes[19] <= 9;
}

// Low 64 bits of a 32-byte big-endian number.
uint64_t amountOf(const evmc::bytes32& v) {
    uint64_t a = 0;
    // Bytes 24 to 31 are the low eight; a word ending in 01 02 gives 1 * 256 + 2 = 258.
    for (int i = 24; i < 32; ++i) a = (a << 8) | v.bytes[i];
    return a;
}

// The inverse of amountOf: the amount lands big-endian in the last eight bytes and the rest is
// zero.
evmc::bytes32 wordOf(uint64_t amount) { return evmc::bytes32{amount}; }

// A stored slot value is always 64 hex digits; anything else is a damaged
// record and makes the storage below it unknown.
evmc::bytes32 wordOfText(const std::string& text) {
    bool ok = text.size() == 64;
    for (char c : text) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    // The exception ends in the catch of get_storage or set_storage and cancels the run, so a
    // damaged record never passes for a zero slot.
    if (!ok) throw TrieNodeError("contract storage value malformed: " + text);
    return evmc::literals::internal::from_hex<evmc::bytes32>(text.c_str());
}

// Zero gas left: a call refused this way uses up all the gas that was passed to it.
evmc::result failureResult() { return evmc::result(EVMC_FAILURE, 0); }

// Writes the bytes of a code hash over the front of the word; the rest of
// it keeps what it held.
void setCodeHash(evmc::bytes32& into, const evmc::bytes& hashBytes) {
    // The smaller of the two sizes bounds the copy, so a hash longer than 32 bytes cannot write
    // past the word.
    std::memcpy(into.bytes, hashBytes.data(), std::min(hashBytes.size(), sizeof(into.bytes)));
}

}  // namespace

// ---- ZavAccount ----

void ZavAccount::set_code(evmc::bytes c) {
    code = std::move(c);
    // The hash is taken from the member, not from c, which the move above has emptied.
    setCodeHash(code_hash, zavcontract::CodeHashBytes(code));
}

// An empty root starts a trie without stored records, any other opens the trie at that root.
// trie_loaded tells call_impl not to do this again in the same run, which would drop the writes
// the trie already holds.
void ZavAccount::CreateTrie(const std::string& root, const std::string& contract) {
    storage_trie = root.empty() ? std::make_shared<trie>(contract) : std::make_shared<trie>(root, contract);
    trie_loaded = true;
}

// ---- ZavHost: failures, counting, what the run knows ----

void ZavHost::fail(const std::string& what) const noexcept {
    try {
        // Only the first reason is kept, since later failures may merely follow from it.
        if (failure_.empty()) failure_ = what.empty() ? std::string("store failure") : what;
        ERRORLOG("contract run cancelled: {}", what);
    } catch (...) {
        if (failure_.empty()) failure_ = "store failure";
    }
    // The engine's read callbacks are const, yet a failed read must still cancel the run, hence
    // the cast here and in count.
    const_cast<ZavHost*>(this)->cancel();
}

void ZavHost::count(uint64_t bytes) const noexcept {
    auto* self = const_cast<ZavHost*>(this);
    // stop and not fail: passing the memory cap is an outcome of the run itself, while fail stands
    // for trouble of this node and leaves the transaction undecided.
    if (!self->hold_anyway(bytes)) self->stop();
}

// Gives the record of an address, made at its first use so that the Base58 text is worked out
// once. Callers hold the reference while further addresses are added, so known_ must be a
// container that leaves its elements in place when it grows, as the standard maps do.
ZavHost::Known& ZavHost::know(const evmc::address& addr) const {
    const auto it = known_.find(addr);
    if (it != known_.end()) return it->second;
    Known k;
    k.base58 = evm_utils::EvmAddrToBase58(addr);
    Known& made = known_.emplace(addr, std::move(k)).first->second;
    count(kAddressBytes);
    return made;
}

const std::string& ZavHost::base58(const evmc::address& addr) const { return know(addr).base58; }

// Loads the deployed code of an address at most once per run and keeps the outcome, absence and
// errors included, so that repeated questions get the same answer. Only a store error cancels the
// run here; for the other codes the caller decides what they mean.
const ZavHost::Known& ZavHost::lookup(const evmc::address& addr) const {
    Known& k = know(addr);
    if (k.looked_up) return k;
    std::shared_ptr<const zavcontract::DeployedCode> code;
    const int r = zavcontract::LoadDeployedCode(k.base58, code);
    k.looked_up = true;
    k.status = r;
    if (r == 0) {
        k.code = code;
        // A code of 1,000 bytes counts as 3,000 plus kAccountBytes.
        count(3 * code->code.size() + kAccountBytes);
    } else if (r == zavcontract::kStoreError) {
        fail("the deploy transaction of " + k.base58 + " cannot be read");
    }
    return k;
}

// Lists the addresses at which the run looked for a contract and found none. The result rests on
// their absence: call_impl answers a call to such an address with plain success, and would run
// code if a contract were there. Precompiles and addresses worked out for a creation are left out.
std::vector<evmc::address> ZavHost::absent_lookups() const {
    std::vector<evmc::address> absent;
    for (const auto& [addr, k] : known_) {
        if (!k.looked_up || k.status != zavcontract::kNotFound) continue;
        if (isPrecompile(addr) || created_.count(addr) != 0) continue;
        absent.push_back(addr);
    }
    return absent;
}

uint64_t ZavHost::utxo_balance(const evmc::address& addr) const {
    Known& k = know(addr);
    if (!k.utxo_read) {
        // Noted before the balance is known, and also when no balance was named for the owner:
        // that is how the caller learns whose outputs to name for the next run.
        balance_reads.insert(k.base58);
        uint64_t b = 0;
        if (use_named_balances) {
            const auto named = named_balances.find(k.base58);
            // An owner without named outputs has a balance of 0; the store is not asked, so the
            // run sees the same on every node.
            b = named == named_balances.end() ? 0 : named->second;
        } else if (!zavcontract::UtxoBalance(k.base58, b)) {
            fail("the outputs of " + k.base58 + " cannot be read");
            // The run is cancelled already; the 0 is kept below only so that the store is not read
            // again.
            b = 0;
        }
        k.utxo = b;
        k.utxo_read = true;
    }
    return k.utxo;
}

// Finds or makes the entry of an address. Making one can be seen by the contract: account_exists
// answers by whether an entry is there.
ZavAccount& ZavHost::account(const evmc::address& addr) const {
    const auto it = accounts.find(addr);
    if (it != accounts.end()) return it->second;
    ZavAccount& made = accounts[addr];
    count(kAccountBytes);
    return made;
}

// Does two jobs for the host operations: it records the access and, when the account has no code
// yet, tries to load it. An address without a readable, non-empty contract gets no entry in
// accounts, so callers must look it up again and cope with its absence.
void ZavHost::record_account_access(const evmc::address& addr) const {
    if (accessed_accounts.empty()) accessed_accounts.reserve(kMaxAccessedAccounts);
    // The list takes repeated accesses too, so its cap can be reached with few distinct addresses.
    // The set stops growing with it: an address first touched after that stays cold in
    // access_account, unless it is a precompile.
    if (accessed_accounts.size() < kMaxAccessedAccounts) {
        accessed_accounts.push_back(addr);
        accessed_set_.insert(addr);
    }

    const auto it = accounts.find(addr);
    if (it != accounts.end() && !it->second.code.empty()) return;

    const Known& k = lookup(addr);
    switch (k.status) {
        case 0:
            break;
        case zavcontract::kNotFound:
            DEBUGLOG("GetContractDeployUtxoByContractAddr failed!, failAddr:{}", k.base58);
            return;
        case zavcontract::kUnparsable:
            ERRORLOG("Transaction Parse failed!");
            return;
        default:
            return;  // the run is cancelled
    }
    if (!k.code->readable) {
        ERRORLOG("can't parse deploy contract transaction");
        return;
    }
    if (k.code->code.empty()) return;
    ZavAccount& account = this->account(addr);
    account.code = k.code->code;
    // The hash was worked out when the code was loaded, so it is copied here and not computed
    // again as set_code would.
    setCodeHash(account.code_hash, k.code->hash_bytes);
}

// ---- The journal of the nested calls ----

void ZavHost::begin_call() { marks_.push_back(Mark{journal_.size(), logs.size(), selfdestructs.size(), transfers.size(), ++serial_}); }

// Closes the innermost call. On success only its mark goes and its journal entries stay, because
// an enclosing call may still fail: if the outer call began at 3 entries and the inner one raised
// them to 7, a later failure of the outer call undoes all down to 3.
void ZavHost::end_call(bool failed) noexcept {
    const Mark m = marks_.back();
    marks_.pop_back();
    if (failed) {
        // Newest first, so that a slot changed from 0 to 5 to 9 goes back to 5 and then to 0. This
        // must come before the transfers are cut, since an entry may name a transfer that is
        // removed below.
        while (journal_.size() > m.journal) {
            undo(journal_.back());
            journal_.pop_back();
        }
        for (size_t i = m.logs; i < logs.size(); ++i)
            release(kLogBytes + logs[i].data.size() + 32 * logs[i].topics.size());
        logs.erase(logs.begin() + static_cast<std::ptrdiff_t>(m.logs), logs.end());
        // destroyed_ counts records per contract, because one contract may destroy itself more
        // than once in a run. If one of two records belongs to the failed call, the count falls to
        // 1 and the contract stays destroyed.
        for (size_t i = m.selfdestructs; i < selfdestructs.size(); ++i) {
            const auto d = destroyed_.find(selfdestructs[i].selfdestructed);
            if (d != destroyed_.end() && --d->second == 0) destroyed_.erase(d);
        }
        release(kSelfdestructBytes * (selfdestructs.size() - m.selfdestructs));
        selfdestructs.erase(selfdestructs.begin() + static_cast<std::ptrdiff_t>(m.selfdestructs), selfdestructs.end());
        // The index must cover the whole list before entries are taken out of it. indexed_ is then
        // set to the shortened size, or the next sync would take the list for cut from outside and
        // rebuild everything.
        sync_transfers();
        for (size_t i = m.transfers; i < transfers.size(); ++i) index_remove(i);
        release(kTransferBytes * (transfers.size() - m.transfers));
        transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(m.transfers), transfers.end());
        indexed_ = transfers.size();
    }
    // Once the calls of the outermost frame have ended, nothing recorded can
    // be taken back any more: a failure of that frame fails the whole run.
    if (marks_.empty()) {
        // Only the entries themselves are released. The trie writes counted in their bytes field
        // stay, unlike in undo, where those writes are taken back.
        release(kUndoBytes * journal_.size());
        journal_.clear();
        journal_.shrink_to_fit();
        snapshot_serial_.clear();
    }
}

void ZavHost::undo(const Undo& u) noexcept {
    // Gives back what was counted for the entry and for the trie writes made along with it.
    release(kUndoBytes + u.bytes);
    switch (u.kind) {
        case Undo::kStorage: {
            const auto it = accounts.find(u.addr);
            if (it == accounts.end()) return;
            const auto slot = it->second.storage.find(u.key);
            if (slot != it->second.storage.end()) {
                slot->second.value = u.slot.value;
                slot->second.dirty = u.slot.dirty;
            }
            // Only an entry written at a call's first write to the account carries a root. As
            // entries are undone newest first, it comes last for that call and puts back the root
            // from before the write.
            if (u.has_root) u.trie_of->root = u.root;
            return;
        }
        case Undo::kTransfer:
            // Goes through change_transfer so that received_ and open_ follow the restored entry.
            if (u.index < transfers.size()) change_transfer(u.index, u.entry);
            return;
        // An amount that did not exist before is erased, not set to 0, so the map is as it was
        // before the call.
        case Undo::kSent:
            if (u.sent_existed)
                sent_amounts[u.sent_key] = u.sent;
            else
                sent_amounts.erase(u.sent_key);
            return;
    }
}

// Must run before the entry is changed, as it copies the present state. With a call that began at
// 4 transfers, a change to entry 2 is journaled and one to entry 5 is not.
void ZavHost::journal_transfer(size_t i) {
    // Entries added within the current call go with it anyway.
    if (!in_nested_call() || i >= marks_.back().transfers) return;
    Undo u{};
    u.kind = Undo::kTransfer;
    u.index = i;
    u.entry = transfers[i];
    journal_.push_back(std::move(u));
    count(kUndoBytes);
}

// Must run before sent_amounts is written; sent_existed tells an absent amount from a stored 0.
void ZavHost::journal_sent(const std::string& key) {
    if (!in_nested_call()) return;
    Undo u{};
    u.kind = Undo::kSent;
    u.sent_key = key;
    const auto it = sent_amounts.find(key);
    u.sent_existed = it != sent_amounts.end();
    u.sent = u.sent_existed ? it->second : 0;
    journal_.push_back(std::move(u));
    count(kUndoBytes);
}

// ---- The index of transfers ----

void ZavHost::index_add(size_t i) const {
    const transferInfo& t = transfers[i];
    received_[t.to] += t.amount;
    // Entries of 0 are left out of open_, since nothing of them can be passed on.
    if (t.amount != 0) open_[t.to].insert(i);
}

void ZavHost::index_remove(size_t i) const {
    const transferInfo& t = transfers[i];
    const auto r = received_.find(t.to);
    // The smaller value is subtracted so that the unsigned total cannot wrap below zero.
    if (r != received_.end()) r->second -= std::min(r->second, t.amount);
    const auto o = open_.find(t.to);
    if (o != open_.end()) {
        o->second.erase(i);
        // An empty set is dropped, so a key in open_ means that its owner still has received value
        // to pass on.
        if (o->second.empty()) open_.erase(o);
    }
}

// Brings the index up to the length of the list. With 3 entries indexed and 5 in the list, entries
// 3 and 4 are added; with only 2 in the list, the index is rebuilt from nothing. An entry changed
// in place goes unnoticed here, so changes must go through change_transfer.
void ZavHost::sync_transfers() const {
    if (indexed_ > transfers.size()) {
        received_.clear();
        open_.clear();
        indexed_ = 0;
    }
    for (; indexed_ < transfers.size(); ++indexed_) index_add(indexed_);
}

void ZavHost::append_transfer(const std::string& from, const std::string& to, uint64_t amount) {
    // Earlier entries are indexed first, so that the new one is the only one still to add.
    sync_transfers();
    transfers.emplace_back(from, to, amount);
    try {
        index_add(transfers.size() - 1);
    } catch (...) {
        // The entry leaves the list again when it cannot be indexed, and the exception goes on to
        // the host operation, which cancels the run.
        transfers.pop_back();
        throw;
    }
    indexed_ = transfers.size();
    count(kTransferBytes);
}

void ZavHost::change_transfer(size_t i, const transferInfo& entry) {
    sync_transfers();
    // The old entry must leave the index while it is still in the list, because index_remove reads
    // the receiver and amount to subtract from there.
    index_remove(i);
    transfers[i] = entry;
    index_add(i);
}

// ---- Host operations ----

bool ZavHost::account_exists(const evmc::address& addr) const noexcept {
    try {
        record_account_access(addr);
        // An account exists here when it has an entry: its code was found, or the run itself made
        // one. Outputs held by the address do not count.
        return accounts.count(addr) != 0;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return false;
}

evmc::bytes32 ZavHost::get_storage(const evmc::address& addr, const evmc::bytes32& key) const noexcept {
    try {
        record_account_access(addr);
        const auto it = accounts.find(addr);
        if (it == accounts.end()) return {};
        const trie& t = *it->second.storage_trie;
        const uint64_t loaded = t.loadedBytes();
        const std::string stored = t.Get(evmc::hex(key));
        // Get may load further trie records from the store, and only the growth is charged: from
        // 500 to 800 loaded bytes counts 300 times the factor.
        count((t.loadedBytes() - loaded) * kLoadedRecordFactor);
        // The trie comes first because it also holds this run's writes. The slot map answers only
        // for a key the trie does not have, and an unknown key reads as zero.
        if (!stored.empty()) return wordOfText(stored);
        const auto s = it->second.storage.find(key);
        return s == it->second.storage.end() ? evmc::bytes32{} : s->second.value;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return {};
}

evmc_storage_status ZavHost::set_storage(const evmc::address& addr, const evmc::bytes32& key,
                                         const evmc::bytes32& value) noexcept {
    try {
        record_account_access(addr);
        ZavAccount& acc = account(addr);
        // The slot may be there already from access_storage; try_emplace then keeps its access
        // status.
        auto [slotIt, freshSlot] = acc.storage.try_emplace(key);
        if (freshSlot) count(kSlotBytes);
        storage_value& s = slotIt->second;
        trie& t = *acc.storage_trie;
        const std::string keyText = evmc::hex(key);
        const uint64_t loaded = t.loadedBytes();
        const std::string stored = t.Get(keyText);

        // Inside a nested call the slot and, at the call's first write to
        // the account, the trie's root are kept for the call's failure.
        Undo* undo = nullptr;
        if (in_nested_call()) {
            Undo u{};
            u.kind = Undo::kStorage;
            u.addr = addr;
            u.key = key;
            u.slot = s;
            // The serial tells whether this call has written to the account before. In call 7 the
            // first write stores 7 and keeps the root; the second finds 7 and keeps only the slot.
            uint64_t& serial = snapshot_serial_[addr];
            if (serial != marks_.back().serial) {
                serial = marks_.back().serial;
                u.trie_of = acc.storage_trie;
                u.root = t.root;
                u.has_root = true;
            }
            journal_.push_back(std::move(u));
            count(kUndoBytes);
            // The pointer stays valid only while nothing is added to journal_, so nothing below
            // may journal.
            undo = &journal_.back();
        }
        auto update = [&](const std::string& text) {
            t.Update(keyText, text);
            count(kTrieWriteBytes);
            // Added to the undo entry as well, so that a failed call releases the trie writes it
            // had counted.
            if (undo) undo->bytes += kTrieWriteBytes;
        };

        evmc_storage_status status;
        if (stored.empty()) {
            // A slot the trie does not hold yet: it is added whatever the
            // value, and charged against the run's own earlier writes.
            update(evmc::hex(value));
            // For a fresh slot, whose value is zero, writing 0 gives UNCHANGED and writing 5 gives
            // ADDED. The trie holds the slot from then on, so the next write takes the other
            // branch.
            if (s.value == value) {
                status = EVMC_STORAGE_UNCHANGED;
            } else if (s.dirty) {
                status = EVMC_STORAGE_MODIFIED_AGAIN;
            } else {
                s.dirty = true;
                status = evmc::is_zero(s.value) ? EVMC_STORAGE_ADDED
                         : !evmc::is_zero(value)  ? EVMC_STORAGE_MODIFIED
                                                  : EVMC_STORAGE_DELETED;
            }
            s.value = value;
        } else {
            // A slot the trie holds is always charged as an added one.
            s.value = wordOfText(stored);
            // Writing the value already held leaves the trie and its root alone, though the status
            // is the same as for a real change.
            if (s.value != value) update(evmc::hex(value));
            s.dirty = true;
            status = EVMC_STORAGE_ADDED;
        }
        count((t.loadedBytes() - loaded) * kLoadedRecordFactor);
        return status;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    // The signature demands a status; the run is cancelled by now, so nothing is concluded from
    // it.
    return EVMC_STORAGE_UNCHANGED;
}

evmc::uint256be ZavHost::get_balance(const evmc::address& addr) const noexcept {
    try {
        record_account_access(addr);
        const std::string& b58 = base58(addr);
        // Balance is own outputs plus value received and still held, less what was paid from own
        // outputs. With outputs of 100 and 30 received, paying 50 passes on the 30 and takes 20
        // from the outputs, which leaves 100 + 0 - 20 = 80.
        uint64_t b = utxo_balance(addr);
        sync_transfers();
        const auto received = received_.find(b58);
        if (received != received_.end()) b += received->second;
        const auto sent = sent_amounts.find(b58);
        if (sent != sent_amounts.end() && sent->second <= b) b -= sent->second;
        return wordOf(b);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return {};
}

size_t ZavHost::get_code_size(const evmc::address& addr) const noexcept {
    try {
        record_account_access(addr);
        const auto it = accounts.find(addr);
        return it == accounts.end() ? 0 : it->second.code.size();
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return 0;
}

evmc::bytes32 ZavHost::get_code_hash(const evmc::address& addr) const noexcept {
    try {
        record_account_access(addr);
        const auto it = accounts.find(addr);
        // An address without an entry gets the zero word, not the hash of empty code.
        return it == accounts.end() ? evmc::bytes32{} : it->second.code_hash;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return {};
}

size_t ZavHost::copy_code(const evmc::address& addr, size_t code_offset, uint8_t* buffer_data,
                          size_t buffer_size) const noexcept {
    try {
        record_account_access(addr);
        const auto it = accounts.find(addr);
        // The offset is tested first because the subtraction below would wrap for one past the
        // end. With 10 bytes of code, offset 8 and a buffer of 32, 2 bytes are copied and the rest
        // of the buffer is left as it was.
        if (it == accounts.end() || code_offset >= it->second.code.size()) return 0;
        const size_t n = std::min(buffer_size, it->second.code.size() - code_offset);
        std::memcpy(buffer_data, it->second.code.data() + code_offset, n);
        return n;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return 0;
}

// Value must not end at an account whose outputs no later run could spend: the one a constructor
// runs in, which is not the address the contract will have, or a contract destroyed in this run.
bool ZavHost::unspendable(const evmc::address& addr) const {
    return (deploying && addr == deploy_account) || destroyed_.count(addr) != 0;
}

// Marks the current frame as failed. The self-destruct callback returns nothing, so the refusal is
// left here for call to find once the frame has ended. Each frame has its own serial, so the mark
// hits neither the enclosing frame nor a later one; the outermost frame has no mark and uses a
// flag of its own.
void ZavHost::refuse_frame() noexcept {
    if (marks_.empty())
        refused_outermost_ = true;
    else
        refused_serial_ = marks_.back().serial;
}

void ZavHost::selfdestruct(const evmc::address& addr, const evmc::address& beneficiary) noexcept {
    try {
        record_account_access(addr);
        // A contract destroying itself to its own address would leave its
        // outputs where no run can ever spend them again.
        if ((beneficiary == addr || unspendable(beneficiary)) && !evmc::is_zero(get_balance(addr))) {
            DEBUGLOG("a self-destruct paying {}, which nobody can spend from, is refused", base58(beneficiary));
            refuse_frame();
            return;
        }
        count(kSelfdestructBytes);
        selfdestructs.push_back(selfdestruct_record{addr, beneficiary});
        ++destroyed_[addr];
        const std::string from = base58(addr);
        const std::string to = base58(beneficiary);
        // Starts as the whole balance and is lowered by each received entry handed on below. With
        // outputs of 100 and 30 received it is 130; the entry of 30 is redirected to the
        // beneficiary and 100 is recorded as the contract's own payment.
        uint64_t amount = amountOf(get_balance(addr));
        // Value the contract received in this run goes on to the
        // beneficiary from its first payer; the rest of the balance is the
        // contract's own.
        sync_transfers();
        const auto open = open_.find(from);
        if (open != open_.end() && from != to) {
            // The indexes are copied because change_transfer removes entries from this very set
            // while the loop runs.
            const std::vector<size_t> received(open->second.begin(), open->second.end());
            for (const size_t i : received) {
                journal_transfer(i);
                transferInfo t = transfers[i];
                amount = amount >= t.amount ? amount - t.amount : 0;
                t.to = to;
                change_transfer(i, t);
            }
        } else if (open != open_.end()) {
            for (const size_t i : open->second) amount = amount >= transfers[i].amount ? amount - transfers[i].amount : 0;
        }
        DEBUGLOG("fromAddr:{}, toAddr:{}, amount:{}", from, to, amount);
        append_transfer(from, to, amount);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
}

evmc::result ZavHost::call(const evmc_message& msg) noexcept {
    // Tells the code after the catch whether a mark was set; closing a call that never began would
    // take the enclosing call's mark.
    bool begun = false;
    try {
        begin_call();
        begun = true;
        evmc::result r = call_impl(msg);
        if (refused_serial_ != 0 && refused_serial_ == marks_.back().serial) r = failureResult();
        // Any status but success, a revert included, takes back the storage, logs, self-destructs
        // and transfers of the call.
        end_call(r.status_code != EVMC_SUCCESS);
        return r;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    if (begun) end_call(true);
    return failureResult();
}

// Moves the message's value from sender to receiver in the run's books, or returns false with
// nothing changed when the sender cannot cover it.
bool ZavHost::move_value(const evmc_message& msg, const std::string& to) {
    const uint64_t v = amountOf(msg.value);
    if (v == 0) return true;
    // What the sender received earlier in this run is passed on from its
    // first payer; only the rest is paid from the sender's own outputs, and
    // those payments together may not exceed them.
    const std::string from = base58(msg.sender);
    struct Take {
        size_t entry;
        uint64_t amount;
        bool covers_rest;  // the entry covered all that was still open
    };
    // The entries to draw on are only collected here. Changing them at once would alter open_
    // during the loop, and would leave half a payment behind if the balance check below refuses.
    std::vector<Take> takes;
    uint64_t rest = v;
    sync_transfers();
    if (const auto open = open_.find(from); open != open_.end()) {
        for (const size_t i : open->second) {
            if (rest == 0) break;
            const auto& e = transfers[i];
            if (rest <= e.amount) {
                takes.push_back(Take{i, rest, true});
                rest = 0;
            } else {
                takes.push_back(Take{i, e.amount, false});
                rest -= e.amount;
            }
        }
    }
    if (rest > 0) {
        const uint64_t b = utxo_balance(msg.sender);
        const auto sent = sent_amounts.find(from);
        const uint64_t committed = sent == sent_amounts.end() ? 0 : sent->second;
        // Testing rest first keeps b - rest from wrapping, and no sum is formed that could
        // overflow. With b at 100 and 60 committed, a rest of 40 passes (60 > 60 is false) and one
        // of 50 is refused (60 > 50).
        if (rest > b || committed > b - rest) {
            ERRORLOG("fromAddr:{}, balance:{} < amount:{} failed!", from, b, committed + rest);
            return false;
        }
        journal_sent(from);
        sent_amounts[from] = committed + rest;
    }
    // Example: B holds 30 received from A and pays C 50. The entry from A to B falls to 0, and A
    // to C with 30 and B to C with 20 are added.
    std::vector<transferInfo> passed;
    for (const Take& t : takes) {
        journal_transfer(t.entry);
        transferInfo e = transfers[t.entry];
        e.amount -= t.amount;
        if (t.covers_rest || e.from != to) passed.emplace_back(e.from, to, t.amount);
        change_transfer(t.entry, e);
    }
    // Recorded even when rest is 0, so the list shows the payment from its direct sender too.
    passed.emplace_back(from, to, rest);
    for (const transferInfo& p : passed) append_transfer(p.from, p.to, p.amount);
    return true;
}

evmc::result ZavHost::call_impl(const evmc_message& msg) {
    record_account_access(msg.recipient);

    if (calls.empty()) calls.reserve(kMaxRecordedCalls);
    if (calls.size() < kMaxRecordedCalls) {
        // The input stays where the caller holds it.
        calls.push_back(msg);
        calls.back().input_data = nullptr;
        calls.back().input_size = 0;
    }

    if (destroyed_.count(msg.code_address) != 0) {
        DEBUGLOG("Contract selfdestructs addr:{}", base58(msg.code_address));
        return failureResult();
    }

    // Value moves with a call to the called contract, and with a creation
    // to the address created; a delegated call or a call of code runs in
    // the caller's own account, and a static call moves nothing.
    const bool create = msg.kind == EVMC_CREATE || msg.kind == EVMC_CREATE2;
    // No contract is created from a run, so value sent with a creation
    // would go to an address that holds no code and no key, where nobody
    // could ever spend it: such a creation fails and moves nothing.
    if (create && !evmc::is_zero(msg.value)) {
        DEBUGLOG("a creation with value is refused, sender: {}", base58(msg.sender));
        return failureResult();
    }
    if (msg.kind == EVMC_CALL && !evmc::is_zero(msg.value) && unspendable(msg.recipient)) {
        DEBUGLOG("value for {}, which nobody can spend from, is refused", base58(msg.recipient));
        return failureResult();
    }
    // A delegated call carries the value of the frame it runs in; moving it here would pay the
    // same value twice.
    if (msg.kind == EVMC_CALL || create) {
        const evmc::address to =
            msg.kind == EVMC_CREATE
                ? zavevm::create_address(msg.sender, static_cast<uint64_t>(account(msg.sender).nonce))
            : msg.kind == EVMC_CREATE2 ? zavevm::create2_address(msg.sender, msg.create2_salt, msg.input_data,
                                                                 msg.input_size)
                                       : msg.code_address;
        // Remembered so that absent_lookups does not report an address that only came from a
        // creation.
        if (create && created_.insert(to).second) count(kAddressBytes);
        if (!move_value(msg, base58(to))) return failureResult();
    }
    // A store failure above has been turned into a plain value, such as a balance of 0; no code
    // may run on that.
    if (failed()) return failureResult();

    const std::string& from = base58(msg.sender);
    const std::string& contract = base58(msg.code_address);
    // No contract is ever created from inside a run.
    if (create) {
        DEBUGLOG("no contract is created from a run, sender: {}", from);
        // Success with the gas untouched and no address in the result: the init code is not run.
        return evmc::result(EVMC_SUCCESS, msg.gas);
    }
    if (msg.input_size == 0) {
        DEBUGLOG("empty input data, sender: {}, code_address: {}", from, contract);
        // By this point any value has moved, so a call without input is a plain payment and no
        // contract code runs.
        return evmc::result(EVMC_SUCCESS, msg.gas);
    }

    const Known& k = lookup(msg.code_address);
    switch (k.status) {
        case 0:
            break;
        case zavcontract::kNotFound:
            DEBUGLOG("GetContractDeployUtxoByContractAddr failed!, base58Addr:{}", contract);
            return evmc::result(EVMC_SUCCESS, msg.gas);
        case zavcontract::kUnparsable:
            ERRORLOG("Transaction Parse failed!");
            return failureResult();
        default:
            return failureResult();  // the run is cancelled
    }
    if (!k.code->readable) {
        ERRORLOG("can't parse deploy contract transaction");
        return failureResult();
    }
    // A pointer of its own keeps the code alive while it executes, whatever nested calls do to the
    // records.
    const std::shared_ptr<const zavcontract::DeployedCode> code = k.code;

    // Static calls come this way too, as EVMC gives them this kind with a flag. Delegated calls
    // and calls of code use the storage of the account already running, so they load no trie.
    if (msg.kind == EVMC_CALL) {
        DEBUGLOG("EVMC_CALL:");
        ZavAccount& acc = account(msg.recipient);
        // A contract called again in the same run keeps its trie, and with it the writes not yet
        // committed.
        if (!acc.trie_loaded) {
            std::string root;
            // Only a store that cannot be read cancels the run; a missing or malformed record
            // fails just this call.
            switch (zavcontract::ReadStorageRoot(contract, root)) {
                case 0:
                    break;
                case zavcontract::kNotFound:
                    ERRORLOG("GetLatestUtxoByContractAddr failed!");
                    return failureResult();
                case zavcontract::kStoreError:
                    fail("the latest transaction of " + contract + " cannot be read");
                    return failureResult();
                case zavcontract::kUnparsable:
                    ERRORLOG("Transaction Parse failed!");
                    return failureResult();
                default:
                    ERRORLOG("Parsing failed!");
                    return failureResult();
            }
            acc.CreateTrie(root, contract);
            // The trie is new, so all it has loaded is charged; later reads and writes charge only
            // the growth.
            count(acc.storage_trie->loadedBytes() * kLoadedRecordFactor);
        }
    } else if (msg.kind == EVMC_DELEGATECALL) {
        DEBUGLOG("EVMC_DELEGATECALL:");
    }

    // Code without a prepared analysis is run as zero bytes of code.
    evmc::result r = code->analysis ? zavevm::execute(*this, EVMC_CANCUN, msg, *code->analysis)
                                    : zavevm::execute(*this, EVMC_CANCUN, msg, nullptr, 0);
    DEBUGLOG("ContractAddress: {} , Result: {}", contract, static_cast<int>(r.status_code));
    if (r.status_code != EVMC_SUCCESS) ERRORLOG("\033[31mEvmone execution failed!\033[0m");
    // The output is written out only for a log that keeps it.
    if (const auto sink = GetSink(LOGMAIN); sink && sink->should_log(spdlog::level::debug)) {
        const std::string shown =
            r.status_code == EVMC_SUCCESS
                ? evmc::hex(evmc::bytes_view(r.output_data, r.output_size))
                : std::string(reinterpret_cast<const char*>(r.output_data), r.output_data ? r.output_size : 0);
        DEBUGLOG("Output:   {}\n", shown);
    }
    return r;
}

evmc_tx_context ZavHost::get_tx_context() const noexcept { return tx_context; }

evmc::bytes32 ZavHost::get_block_hash(int64_t block_number) const noexcept {
    try {
        if (block_hash_requests.size() < kMaxBlockHashRequests) block_hash_requests.push_back(block_number);
    } catch (...) {
        fail("");
    }
    // The number asked for does not affect the answer: the host holds a single hash.
    return block_hash;
}

void ZavHost::emit_log(const evmc::address& addr, const uint8_t* data, size_t data_size,
                       const evmc::bytes32 topics[], size_t num_topics) noexcept {
    try {
        log_record rec;
        rec.creator = addr;
        if (data_size > 0) rec.data.assign(data, data_size);
        rec.topics.assign(topics, topics + num_topics);
        // end_call releases the same sum for a log taken back, so both formulas must change
        // together. A log of 64 bytes with 2 topics counts kLogBytes + 64 + 64.
        count(kLogBytes + data_size + 32 * num_topics);
        logs.push_back(std::move(rec));
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
}

evmc_access_status ZavHost::access_account(const evmc::address& addr) noexcept {
    try {
        // Must be read before record_account_access, which enters the address and would make each
        // first access look warm.
        const bool accessed = accessed_set_.count(addr) != 0;
        record_account_access(addr);
        return isPrecompile(addr) || accessed ? EVMC_ACCESS_WARM : EVMC_ACCESS_COLD;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return EVMC_ACCESS_COLD;
}

evmc_access_status ZavHost::access_storage(const evmc::address& addr, const evmc::bytes32& key) noexcept {
    try {
        // May create the slot before it is read or written. That does not hide a stored value,
        // since get_storage and set_storage ask the trie first.
        auto [slot, fresh] = account(addr).storage.try_emplace(key);
        if (fresh) count(kSlotBytes);
        // The former status is the answer: cold at the first access to a slot, warm from then on.
        const int old = slot->second.access_status;
        slot->second.access_status = EVMC_ACCESS_WARM;
        return static_cast<evmc_access_status>(old);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return EVMC_ACCESS_COLD;
}
