// The EVM host on its own, against a real store: storage status, value
// routing, self-destructs, access lists and failures.
#include <map>

#include "evm/interpreter.h"
#include "tests/ca/contract/contract_chain.h"
#include "tests/harness/evm_asm.h"
#include "utils/accounts/keccak.h"

namespace catest {

namespace {

evmc::bytes32 Key(uint64_t k) { return evmc::bytes32{k}; }

evmc_message ValueCall(const Addr& from, const Addr& to, uint64_t value, int64_t gas = 5000) {
    evmc_message m{};
    m.kind = EVMC_CALL;
    m.gas = gas;
    m.sender = from.bytes();
    m.recipient = to.bytes();
    m.code_address = to.bytes();
    m.value = evmc::bytes32{value};
    return m;
}

using Transfers = std::vector<std::tuple<std::string, std::string, uint64_t>>;

Transfers Listed(const ZavHost& host) {
    Transfers out;
    for (const auto& t : host.transfers) out.emplace_back(t.from, t.to, t.amount);
    return out;
}

uint64_t Amount(const evmc::bytes32& v) {
    uint64_t a = 0;
    for (int i = 24; i < 32; ++i) a = (a << 8) | v.bytes[i];
    return a;
}

class HostTest : public ContractChain {};

}  // namespace

TEST_F(HostTest, StorageWritesAreChargedAgainstTheTrie) {
    const Addr a = MakeAddr(0xa1);
    ZavHost host;
    host.accounts[a.bytes()].CreateTrie("", a.base58);
    const trie& t = *host.accounts[a.bytes()].storage_trie;

    // A first zero write to a new slot: unchanged, yet the slot is added.
    EXPECT_EQ(host.set_storage(a.bytes(), Key(1), Key(0)), EVMC_STORAGE_UNCHANGED);
    EXPECT_EQ(t.Get(evmc::hex(Key(1))), std::string(64, '0'));

    // Once the trie holds a slot, every write counts as an added one.
    const std::pair<uint64_t, evmc_storage_status> writes[] = {
        {5, EVMC_STORAGE_ADDED}, {6, EVMC_STORAGE_ADDED}, {6, EVMC_STORAGE_ADDED}, {0, EVMC_STORAGE_ADDED}};
    for (const auto& [v, status] : writes) {
        EXPECT_EQ(host.set_storage(a.bytes(), Key(2), Key(v)), status) << v;
        EXPECT_EQ(host.get_storage(a.bytes(), Key(2)), Key(v));
    }

    // A slot stored by an earlier transaction: rewriting its value is
    // charged as added too.
    host.accounts[a.bytes()].storage_trie->save();
    std::pair<std::string, std::string> root;
    std::map<std::string, std::string> others;
    host.accounts[a.bytes()].storage_trie->GetBlockStorage(root, others);
    Apply(8, std::string(64, 'e'), "",
          {{"PrevHash", nlohmann::json::object()},
           {"selfdestructs", nlohmann::json::object()},
           {"Storage", [&] {
                nlohmann::json s{{a.base58 + "_" + root.first, root.second}};
                for (const auto& [h, r] : others) s[a.base58 + "_" + h] = r;
                return s;
            }()}});
    ZavHost next;
    next.accounts[a.bytes()].CreateTrie(root.first, a.base58);
    EXPECT_EQ(next.get_storage(a.bytes(), Key(2)), Key(0));
    EXPECT_EQ(next.set_storage(a.bytes(), Key(2), Key(0)), EVMC_STORAGE_ADDED);
    EXPECT_EQ(next.set_storage(a.bytes(), Key(3), Key(4)), EVMC_STORAGE_ADDED);
    EXPECT_FALSE(next.failed());

    // Storage access: cold on first touch, warm after.
    EXPECT_EQ(next.access_storage(a.bytes(), Key(9)), EVMC_ACCESS_COLD);
    EXPECT_EQ(next.access_storage(a.bytes(), Key(9)), EVMC_ACCESS_WARM);
}

TEST_F(HostTest, ValueIsPaidFromReceivedValueFirstThenFromOwnOutputs) {
    const Addr c = MakeAddr(0xc1), k = MakeAddr(0xc2), d = MakeAddr(0xc3), e = MakeAddr(0xc4);
    GiveUtxo(k.base58, 1000);
    GiveUtxo(d.base58, 7);

    {
        // Own outputs only: each payment is counted once, and together they
        // may not exceed the outputs.
        ZavHost host;
        evmc::result r = host.call(ValueCall(k, d, 600));
        EXPECT_EQ(r.status_code, EVMC_SUCCESS);
        EXPECT_EQ(r.gas_left, 5000);  // nothing to run: all gas comes back
        EXPECT_EQ(host.sent_amounts.at(k.base58), 600u);
        EXPECT_EQ(Amount(host.get_balance(k.bytes())), 400u);
        EXPECT_EQ(Amount(host.get_balance(d.bytes())), 607u);

        EXPECT_EQ(host.call(ValueCall(k, e, 600)).status_code, EVMC_FAILURE);
        EXPECT_EQ(host.sent_amounts.at(k.base58), 600u);
        EXPECT_EQ(host.call(ValueCall(k, e, 400)).status_code, EVMC_SUCCESS);
        EXPECT_EQ(Listed(host), (Transfers{{k.base58, d.base58, 600}, {k.base58, e.base58, 400}}));
        EXPECT_EQ(host.call(ValueCall(k, e, 1)).status_code, EVMC_FAILURE);
    }
    {
        // Exactly what was received goes on from its first payer.
        ZavHost host;
        host.transfers.emplace_back(c.base58, k.base58, 500);
        EXPECT_EQ(host.call(ValueCall(k, d, 500)).status_code, EVMC_SUCCESS);
        EXPECT_EQ(Listed(host), (Transfers{{c.base58, k.base58, 0}, {c.base58, d.base58, 500}, {k.base58, d.base58, 0}}));
        EXPECT_TRUE(host.sent_amounts.empty());
    }
    {
        // More than was received: the rest comes from the own outputs.
        ZavHost host;
        host.transfers.emplace_back(c.base58, k.base58, 300);
        EXPECT_EQ(host.call(ValueCall(k, d, 500)).status_code, EVMC_SUCCESS);
        EXPECT_EQ(Listed(host), (Transfers{{c.base58, k.base58, 0}, {c.base58, d.base58, 300}, {k.base58, d.base58, 200}}));
        EXPECT_EQ(host.sent_amounts.at(k.base58), 200u);
    }
    {
        // An address without outputs cannot pay.
        ZavHost host;
        EXPECT_EQ(host.call(ValueCall(e, d, 1)).status_code, EVMC_FAILURE);
        EXPECT_TRUE(host.transfers.empty());
    }
}

TEST_F(HostTest, SelfDestructHandsReceivedValueToTheBeneficiary) {
    const Addr c = MakeAddr(0xd1), k = MakeAddr(0xd2), b = MakeAddr(0xd3);
    GiveUtxo(k.base58, 50);
    ZavHost host;
    host.transfers.emplace_back(c.base58, k.base58, 500);
    host.selfdestruct(k.bytes(), b.bytes());
    EXPECT_EQ(Listed(host), (Transfers{{c.base58, b.base58, 500}, {k.base58, b.base58, 50}}));
    ASSERT_EQ(host.selfdestructs.size(), 1u);

    // The destroyed contract cannot be called again in this run, with or
    // without input.
    evmc_message m = ValueCall(c, k, 0);
    EXPECT_EQ(host.call(m).status_code, EVMC_FAILURE);
    const uint8_t input[] = {1, 2, 3, 4};
    m.input_data = input;
    m.input_size = sizeof input;
    EXPECT_EQ(host.call(m).status_code, EVMC_FAILURE);
}

// Value a run would leave where nobody can spend it does not move: paid to
// the constructor's account while deploying, or by a self-destruct to the
// contract itself, to that account or to a contract destroyed earlier in
// the run. The same with nothing to hand on goes through.
TEST_F(HostTest, ValueNobodyCouldSpendIsRefused) {
    const Addr k = MakeAddr(0x91), j = MakeAddr(0x92), ctor = MakeAddr(0x93), b = MakeAddr(0x94), empty = MakeAddr(0x95);
    GiveUtxo(k.base58, 50);
    GiveUtxo(j.base58, 50);
    {
        ZavHost host;
        host.deploying = true;
        host.deploy_account = ctor.bytes();
        EXPECT_EQ(host.call(ValueCall(k, ctor, 5)).status_code, EVMC_FAILURE);
        host.selfdestruct(k.bytes(), ctor.bytes());
        host.selfdestruct(k.bytes(), k.bytes());
        EXPECT_TRUE(host.transfers.empty());
        EXPECT_TRUE(host.selfdestructs.empty());
        EXPECT_TRUE(host.refused_outermost());
        host.selfdestruct(empty.bytes(), empty.bytes());
        host.selfdestruct(k.bytes(), b.bytes());
        host.selfdestruct(j.bytes(), k.bytes());
        EXPECT_EQ(Listed(host), (Transfers{{empty.base58, empty.base58, 0}, {k.base58, b.base58, 50}}));
        // Destroyed with nothing to hand on, and k paying b.
        ASSERT_EQ(host.selfdestructs.size(), 2u);
    }
    {
        // Outside a deploy that address is one like any other.
        ZavHost host;
        host.deploy_account = ctor.bytes();
        EXPECT_EQ(host.call(ValueCall(k, ctor, 5)).status_code, EVMC_SUCCESS);
        host.selfdestruct(j.bytes(), ctor.bytes());
        EXPECT_EQ(host.selfdestructs.size(), 1u);
        EXPECT_FALSE(host.refused_outermost());
    }
    {
        // Run by the machine, the refused self-destruct fails its frame.
        const Contract x = StoreRawDeploy(k, {{"Output", AsmHex("ADDRESS SELFDESTRUCT")}, {"Storage", nullptr}});
        GiveUtxo(x.addr.base58, 100);
        ZavHost host;
        host.account(x.addr.bytes()).CreateTrie("", x.addr.base58);
        const uint8_t input = 1;
        evmc_message m = ValueCall(k, x.addr, 0, 100000);
        m.input_data = &input;
        m.input_size = 1;
        EXPECT_NE(host.call(m).status_code, EVMC_SUCCESS);
        EXPECT_TRUE(host.selfdestructs.empty());
        EXPECT_TRUE(host.transfers.empty());
    }
}

TEST_F(HostTest, CallsWithNothingToRunReturnAllTheirGas) {
    const Addr c = MakeAddr(0xe1), d = MakeAddr(0xe2);
    GiveUtxo(d.base58, 10);
    ZavHost host;
    const uint8_t input[] = {0xaa};
    // Input to an address that is no contract, and a create from inside a
    // contract (no code address): both do nothing and succeed.
    evmc_message call = ValueCall(c, d, 0, 777);
    call.input_data = input;
    call.input_size = 1;
    evmc_message create{};
    create.kind = EVMC_CREATE;
    create.gas = 888;
    create.sender = c.bytes();
    create.input_data = input;
    create.input_size = 1;
    for (const evmc_message& m : {call, create}) {
        const evmc::result r = host.call(m);
        EXPECT_EQ(r.status_code, EVMC_SUCCESS);
        EXPECT_EQ(r.gas_left, m.gas);
        EXPECT_EQ(r.output_size, 0u);
    }
    // The calls are listed without their input: an input stays where its
    // caller holds it, and nothing of it outlives the call.
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].input_data, nullptr);
    EXPECT_EQ(host.calls[0].input_size, 0u);
    EXPECT_EQ(host.calls[1].kind, EVMC_CREATE);

    EXPECT_FALSE(host.account_exists(d.bytes()));  // a balance makes no account
    EXPECT_EQ(host.get_block_hash(12), evmc::bytes32{});
    EXPECT_EQ(host.block_hash_requests, std::vector<int64_t>{12});
}

TEST_F(HostTest, AccessListHoldsTheFirst200Touches) {
    ZavHost host;
    for (uint64_t i = 1; i <= 9; ++i) EXPECT_EQ(host.access_account(evmc::address{i}), EVMC_ACCESS_WARM) << i;
    EXPECT_EQ(host.access_account(evmc::address{10}), EVMC_ACCESS_COLD);
    for (uint64_t i = 11; i <= 200; ++i) host.access_account(evmc::address{i});
    ASSERT_EQ(host.accessed_accounts.size(), 200u);
    EXPECT_EQ(host.access_account(evmc::address{10}), EVMC_ACCESS_WARM);
    // The 201st address is never listed, so it stays cold; precompiles
    // stay warm.
    EXPECT_EQ(host.access_account(evmc::address{201}), EVMC_ACCESS_COLD);
    EXPECT_EQ(host.access_account(evmc::address{201}), EVMC_ACCESS_COLD);
    EXPECT_EQ(host.access_account(evmc::address{9}), EVMC_ACCESS_WARM);
    EXPECT_EQ(host.accessed_accounts.size(), 200u);
}

TEST_F(HostTest, CodeHashKeepsTheDigestWithoutItsLeadingZeroBytes) {
    // A code whose digest starts with one zero byte is stored one byte
    // towards the front; one starting with 0x01..0x0f stays as it is.
    bool zeroSeen = false, smallSeen = false;
    for (uint32_t i = 0; i < 100000 && !(zeroSeen && smallSeen); ++i) {
        const evmc::bytes code(reinterpret_cast<const uint8_t*>(&i), sizeof i);
        const auto d = Keccak256(code.data(), code.size());
        const bool zero = d[0] == 0 && d[1] != 0;
        const bool small = d[0] >= 1 && d[0] <= 0x0f;
        if ((zero && zeroSeen) || (small && smallSeen) || (!zero && !small)) continue;
        ZavAccount account;
        account.set_code(code);
        evmc::bytes32 want{};
        if (zero) {
            std::memcpy(want.bytes, d.data() + 1, 31);
            zeroSeen = true;
        } else {
            std::memcpy(want.bytes, d.data(), 32);
            smallSeen = true;
        }
        EXPECT_EQ(account.code_hash, want) << i;
    }
    EXPECT_TRUE(zeroSeen && smallSeen);
}

TEST_F(HostTest, UnreadableStorageCancelsTheRunInsteadOfThrowing) {
    const Addr a = MakeAddr(0xf1);
    // A trie whose root loads but whose inner records are missing.
    trie full(a.base58);
    full.Update(evmc::hex(Key(1)), evmc::hex(Key(1)));
    full.Update(evmc::hex(Key(2)), evmc::hex(Key(2)));
    full.save();
    std::pair<std::string, std::string> root;
    std::map<std::string, std::string> others;
    full.GetBlockStorage(root, others);
    const std::string rootKey = a.base58 + "_" + root.first, rootRecord = root.second;
    auto reader = [&](const std::string& key, std::string& record) {
        if (key != rootKey) return 3;
        record = rootRecord;
        return 0;
    };

    ZavHost host;
    host.accounts[a.bytes()].storage_trie = std::make_shared<trie>(root.first, a.base58, reader);
    EXPECT_EQ(host.get_storage(a.bytes(), Key(1)), evmc::bytes32{});
    EXPECT_TRUE(host.failed());
    EXPECT_TRUE(host.cancelled());
    EXPECT_EQ(host.set_storage(a.bytes(), Key(2), Key(5)), EVMC_STORAGE_UNCHANGED);
    EXPECT_NE(LogText().find("contract run cancelled"), std::string::npos);
}

TEST_F(HostTest, ValueMovesOnlyWithACall) {
    // k sends 500 with each kind of message: a call pays the called
    // contract; a delegated call and a call of code run in k's own account
    // and move nothing; a creation with value fails and moves nothing, as
    // no contract is created from a run and nobody could spend what the
    // address created got.
    const Addr k = MakeAddr(0x71), d = MakeAddr(0x72);
    GiveUtxo(k.base58, 1000);
    const uint8_t init[] = {0x00};
    evmc_message create{};
    create.kind = EVMC_CREATE;
    create.sender = k.bytes();
    create.input_data = init;
    create.input_size = 1;
    evmc_message create2 = create;
    create2.kind = EVMC_CREATE2;
    create2.create2_salt = evmc::bytes32{9};
    struct Case {
        const char* what;
        evmc_call_kind kind;
        evmc_message msg;
        Transfers want;
        evmc_status_code status = EVMC_SUCCESS;
    };
    const Case cases[] = {
        {"call", EVMC_CALL, ValueCall(k, d, 0), {{k.base58, d.base58, 500}}},
        {"delegated call", EVMC_DELEGATECALL, ValueCall(k, k, 0), {}},
        {"call of code", EVMC_CALLCODE, ValueCall(k, k, 0), {}},
        {"creation", EVMC_CREATE, create, {}, EVMC_FAILURE},
        {"creation with salt", EVMC_CREATE2, create2, {}, EVMC_FAILURE},
    };
    for (const Case& c : cases) {
        ZavHost host;
        evmc_message m = c.msg;
        m.kind = c.kind;
        m.gas = 5000;
        m.value = evmc::bytes32{500};
        if (c.kind == EVMC_DELEGATECALL || c.kind == EVMC_CALLCODE) m.code_address = d.bytes();
        EXPECT_EQ(host.call(m).status_code, c.status) << c.what;
        EXPECT_EQ(Listed(host), c.want) << c.what;
        EXPECT_EQ(host.sent_amounts.count(k.base58), c.want.empty() ? 0u : 1u) << c.what;
        EXPECT_EQ(Amount(host.get_balance(k.bytes())), c.want.empty() ? 1000u : 500u) << c.what;
    }
}

// A contract that stores 42 in slot 1, emits a log, pays 7 to a plain
// address, has a library destroy it, then ends as its input's first byte
// says: 0 returns, 1 reverts.
evmc::bytes FailingContract(const Addr& plain, const Addr& lib) {
    return Asm("PUSH 42 PUSH 1 SSTORE "
               "PUSH 0x1234 PUSH 0 PUSH 0 LOG1 "
               "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 7 PUSH 0x" + plain.evm + " GAS CALL POP "
               "PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0x" + lib.evm + " GAS DELEGATECALL POP "
               "PUSH 0 CALLDATALOAD PUSH 248 SHR :revert JUMPI STOP @revert PUSH 0 PUSH 0 REVERT");
}

TEST_F(HostTest, FailedCallTakesBackWhatItRecorded) {
    const Addr caller = MakeAddr(0x81), plain = MakeAddr(0x82), beneficiary = MakeAddr(0x83);
    const Contract lib = StoreRawDeploy(caller, {{"Output", AsmHex("PUSH 0x" + beneficiary.evm + " SELFDESTRUCT")},
                                                 {"Storage", nullptr}});
    const Contract x =
        StoreRawDeploy(caller, {{"Output", evmc::hex(FailingContract(plain, lib.addr))}, {"Storage", nullptr}});
    GiveUtxo(x.addr.base58, 100);

    for (const uint8_t revert : {uint8_t{1}, uint8_t{0}}) {
        ZavHost host;
        host.account(x.addr.bytes()).CreateTrie("", x.addr.base58);
        const uint64_t held = host.held();
        evmc_message m = ValueCall(caller, x.addr, 0, 1000000);
        m.input_data = &revert;
        m.input_size = 1;
        const evmc::result r = host.call(m);
        EXPECT_FALSE(host.failed());
        if (revert) {
            // Nothing of the call is left, its nested calls' effects
            // included, and what it held is given back.
            EXPECT_EQ(r.status_code, EVMC_REVERT);
            EXPECT_EQ(host.get_storage(x.addr.bytes(), Key(1)), evmc::bytes32{});
            EXPECT_TRUE(host.logs.empty());
            EXPECT_TRUE(host.transfers.empty());
            EXPECT_TRUE(host.sent_amounts.empty());
            EXPECT_TRUE(host.selfdestructs.empty());
            EXPECT_EQ(Amount(host.get_balance(plain.bytes())), 0u);
            EXPECT_EQ(host.call(ValueCall(caller, x.addr, 0)).status_code, EVMC_SUCCESS);  // not destroyed
            EXPECT_LE(host.held(), held + 16 * 1024);
        } else {
            EXPECT_EQ(r.status_code, EVMC_SUCCESS);
            EXPECT_EQ(host.get_storage(x.addr.bytes(), Key(1)), Key(42));
            EXPECT_EQ(host.logs.size(), 1u);
            EXPECT_EQ(Listed(host), (Transfers{{x.addr.base58, plain.base58, 7}, {x.addr.base58, beneficiary.base58, 93}}));
            EXPECT_EQ(host.selfdestructs.size(), 1u);
            EXPECT_EQ(host.call(ValueCall(caller, x.addr, 0)).status_code, EVMC_FAILURE);  // destroyed
        }
    }
}

TEST_F(HostTest, RecordsPastTheMemoryCapStopTheRun) {
    // What the host keeps counts with the engine's: past the cap the run is
    // stopped (it fails alike on every node), not cancelled.
    const Addr a = MakeAddr(0x91);
    ZavHost host;
    const std::vector<uint8_t> data(1 << 20, 0x5a);
    int logged = 0;
    while (!host.stopped() && logged < 100) {
        host.emit_log(a.bytes(), data.data(), data.size(), nullptr, 0);
        ++logged;
    }
    EXPECT_TRUE(host.stopped());
    EXPECT_FALSE(host.cancelled());
    EXPECT_EQ(logged, 64);
    EXPECT_EQ(zavevm::execute(host, EVMC_CANCUN, ValueCall(a, a, 0), nullptr, 0).status_code, EVMC_OUT_OF_GAS);
}

}  // namespace catest
