// Signature records and the stateless transaction check, on transactions
// signed with keys made here.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ca/rules/chain_rules.h"
#include "ca/rules/amount.h"
#include "ca/rules/tx_shape.h"
#include "common/global.h"
#include "tests/ca/rules/benchmark_inspector.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/owner_signs.h"
#include "utils/accounts/account.h"
#include "utils/text/base64.h"
#include "utils/accounts/hash.h"
#include "utils/diagnostics/zav_benchmark.h"
#include "common/magic_singleton.h"

namespace {

// Accounts by name, made once; and by public key, for re-signing.
const Account& Key(const std::string& name, Base58Ver ver = kBase58Ver_Normal) {
    // The cache is keyed by name alone, so `ver` counts just on the first request for a name:
    // asking for "M" first with the normal version would fix it as a normal account for the rest
    // of the run. References handed out stay valid, because a std::map does not move its elements
    // when others are inserted.
    static std::map<std::string, Account> byName;
    auto it = byName.find(name);
    if (it == byName.end()) it = byName.emplace(name, Account(ver)).first;
    return it->second;
}

// The co-signers of a multi-signature address, 101 of them.
const Account& CoSigner(int i) { return Key("co" + std::to_string(i)); }
// One more than the 100 co-signers that still pass, so the same accounts serve both sides of the
// limit.
constexpr int kCoSigners = 101;

// Finds the account that can sign for a public key, by comparing it with the named accounts and
// then the co-signers. Returns null for an empty or made-up key, and the callers then leave that
// signature as it is.
const Account* ByPub(const std::string& pub) {
    for (const char* name : {"A", "B", "C", "D", "P", "M", "M2", "X"}) {
        // The version has to agree with what M() and M2() ask for, since this lookup may be the
        // first to create those accounts.
        const Account& a = Key(name, name[0] == 'M' ? kBase58Ver_MultiSign : kBase58Ver_Normal);
        if (a.GetPubStr() == pub) return &a;
    }
    // A key that is none of the named ones makes this loop create co-signer accounts until one
    // matches, or all 101 when none does. They are cached after that, so the cost is paid once.
    for (int i = 0; i < kCoSigners; ++i)
        if (CoSigner(i).GetPubStr() == pub) return &CoSigner(i);
    return nullptr;
}

const Account& A() {
    return Key("A");
}
const Account& B() {
    return Key("B");
}
const Account& C() {
    return Key("C");
}
const Account& D() {
    return Key("D");
}
// Draft() names its address as the identity, and SealWhole() signs the flow signature with its key
// unless a case has put another signer first.
const Account& P() {
    return Key("P");
}  // the packager
// Passes the multi-signature version on every call, so the account is right whichever caller is
// the first to create it.
const Account& M() {
    return Key("M", kBase58Ver_MultiSign);
}
const Account& M2() {
    return Key("M2", kBase58Ver_MultiSign);
}

// The same number gives the same hash every time. Cases rely on this to name one earlier
// transaction twice, and use different numbers where the inputs must not collide.
std::string Prev(int i) {
    return getsha256hash("prev" + std::to_string(i));
}
// A well-formed address of nobody.
std::string Addr(int i) {
    return GetBase58Addr("nobody" + std::to_string(i));
}

// A failed signing is reported by the non-fatal EXPECT and the run goes on with whatever is in
// `sig`, so look at that message before the verification code that fails after it.
std::string Signed(const Account& who, const std::string& message) {
    std::string sig;
    EXPECT_TRUE(who.Sign(message, sig));
    return sig;
}

// Adds an input that names its signer but has no signature yet; Seal() writes that once the
// transaction is final.
void AddVin(CTransaction& tx, const Account& signer, const std::string& hash, uint32_t n = 0) {
    CTxInput* vin = tx.mutable_utxo()->add_vin();
    // The input is already in the list here, so size minus one is its own index: the first input
    // gets 0, the second 1. The check refuses a sequence that departs from this with -39.
    vin->set_sequence(tx.utxo().vin_size() - 1);
    vin->add_prevout()->set_hash(hash);
    vin->mutable_prevout(0)->set_n(n);
    vin->mutable_vinsign()->set_pub(signer.GetPubStr());
}

void AddVout(CTransaction& tx, const std::string& addr, int64_t value) {
    CTxOutput* out = tx.mutable_utxo()->add_vout();
    out->set_addr(addr);
    out->set_value(value);
}

// Adds the gas output with a placeholder of 0. It has to be the last output added, because Seal()
// looks for the burn address in the last place alone and fills in the amount there.
void Burn(CTransaction& tx) {
    AddVout(tx, global::ca::kVirtualBurnGasAddr, 0);
}

// The owners' signatures of the whole transaction, the hash and the
// packager's flow signature, made anew.
void SealWhole(CTransaction& tx) {
    // The named accounts are offered as possible signers; the co-signers are not among them.
    std::vector<const Account*> keys;
    for (const char* name : {"A", "B", "C", "D", "P", "M", "M2", "X"})
        keys.push_back(&Key(name, name[0] == 'M' ? kBase58Ver_MultiSign : kBase58Ver_Normal));
    zavtest::SignWhole(tx, keys);
    // The order matters: the hash is taken after the owners' signatures are in place, and the
    // packager then signs that hash. The flow signatures are not part of the hash, which is why
    // one can be added or replaced afterwards without a -5.
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    // A case that wants its own flow signers adds them before sealing; the packager is put in just
    // when the list is empty.
    if (tx.verifysign_size() == 0) tx.add_verifysign()->set_pub(P().GetPubStr());
    // Signs the first flow entry and no other. Further entries keep whatever the case gave them.
    if (const Account* who = ByPub(tx.verifysign(0).pub())) tx.mutable_verifysign(0)->set_sign(Signed(*who, tx.hash()));
}

// Fills in what follows from the rest: the burnt gas, the input, UTXO,
// whole-transaction and flow signatures and the hash. signVins false keeps
// the vinSign bytes, setGas false the burnt amount.
void Seal(CTransaction& tx, bool signVins = true, bool setGas = true) {
    // Works from the inside out, as each later signature covers what was written before it: gas
    // amount, input signatures, UTXO signatures, then the whole transaction. Changing a field
    // after this leaves the later signatures or the hash stale, which some cases do on purpose.
    CTxUtxo* utxo = tx.mutable_utxo();
    // With no outputs this is -1, and the test below then skips the gas step instead of indexing
    // an empty list.
    const int last = utxo->vout_size() - 1;
    if (setGas && last >= 0 && utxo->vout(last).addr() == global::ca::kVirtualBurnGasAddr) {
        uint64_t gas = 0;
        CalculateGas(tx, gas);
        utxo->mutable_vout(last)->set_value(static_cast<int64_t>(gas));
    }
    // Signs the inputs whose key belongs to a known account. An input without a key, such as the
    // contract's in Call(), is passed over and stays unsigned.
    for (CTxInput& vin : *utxo->mutable_vin()) {
        const Account* who = ByPub(vin.vinsign().pub());
        if (!signVins || who == nullptr) continue;
        // A signature cannot cover itself, so the input is copied and its whole vinSign removed,
        // public key included, before hashing. The sequence, the prevOuts and the contract address
        // remain covered.
        CTxInput bare = vin;
        bare.clear_vinsign();
        vin.mutable_vinsign()->set_sign(Signed(*who, getsha256hash(bare.SerializeAsString())));
    }
    // Copied after the loop above, so the multiSign signatures also cover the finished input
    // signatures. Just the multiSign list is left out, and so adding, removing or reordering its
    // entries does not change the text they sign.
    CTxUtxo bareUtxo = *utxo;
    bareUtxo.clear_multisign();
    const std::string utxoHash = getsha256hash(bareUtxo.SerializeAsString());
    for (CSign& sign : *utxo->mutable_multisign()) {
        // Every known signer signs the same hash, whether or not it is an owner. A stranger's
        // entry is therefore a valid signature by the wrong key, and the case tests the ownership
        // rule rather than the cryptography.
        if (const Account* who = ByPub(sign.pub())) sign.set_sign(Signed(*who, utxoHash));
    }
    SealWhole(tx);
}

// The envelope shared by the builders: a valid header with the given kind and owners, but no
// inputs, outputs or signatures. Owners are added in the order given, and the multiSign entries
// must later follow that order.
CTransaction Draft(uint32_t txType, const std::vector<std::string>& owners) {
    CTransaction tx;
    // The earliest time that passes, since a time equal to genesis is refused with -3.
    tx.set_time(global::ca::kGenesisTime + 1);
    tx.set_identity(P().GetBase58());
    tx.set_type("Tx");
    // A transfer passes with 14 as well, but a stake with 14 is refused with -13, so all kinds
    // start from 15.
    tx.set_consensus(15);
    tx.set_txtype(txType);
    for (const auto& o : owners) tx.mutable_utxo()->add_owner(o);
    return tx;
}

// Adds just the key. Seal() supplies the signature, so this must be called before sealing or be
// followed by another seal.
void MultiSignBy(CTransaction& tx, const Account& who) {
    tx.mutable_utxo()->add_multisign()->set_pub(who.GetPubStr());
}

// A pays B 100 with change back: the one-to-one shape.
CTransaction Transfer() {
    // The cases address these outputs by index: 0 is the payment to B, 1 the change to A, 2 the
    // burnt gas. Adding an output here would shift what they modify.
    CTransaction tx = Draft(1, {A().GetBase58()});
    AddVin(tx, A(), Prev(0));
    AddVout(tx, B().GetBase58(), 100);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    return tx;
}

// The multi-signature address of M pays B, change back to itself.
CTransaction MultiSignTransfer() {
    // The address's own key comes first in multiSign, and cases append co-signers behind it.
    // Another key in first place is refused with -68 even when M's entry follows.
    CTransaction tx = Draft(1, {M().GetBase58()});
    AddVin(tx, M(), Prev(0));
    AddVout(tx, B().GetBase58(), 100);
    AddVout(tx, M().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, M());
    return tx;
}

// A and B pay the given recipients, change to A.
CTransaction TwoSenders(const std::vector<std::string>& recipients) {
    // Owners, inputs and multiSign entries all run A then B. That shared order is part of what
    // makes the result valid: swapping just the two multiSign entries gives -69.
    CTransaction tx = Draft(1, {A().GetBase58(), B().GetBase58()});
    AddVin(tx, A(), Prev(0));
    AddVin(tx, B(), Prev(1));
    for (const auto& r : recipients) AddVout(tx, r, 10);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    MultiSignBy(tx, B());
    return tx;
}

// The amount is given twice, once as the literal JSON text for the data and once as the output
// value. This lets a case write forms such as -1 or make the two disagree, which is refused with
// -46.
CTransaction Stake(const std::string& amountJson, int64_t amount) {
    CTransaction tx = Draft(2, {A().GetBase58()});
    tx.set_data(R"({"TxInfo":{"StakeAmount":)" + amountJson + R"(,"StakeType":"Net"}})");
    AddVin(tx, A(), Prev(0));
    AddVout(tx, global::ca::kVirtualStakeAddr, amount);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    return tx;
}
// The smallest stake that passes: 99,999,999,999 is refused with -47.
CTransaction Stake() {
    return Stake("100000000000", 100000000000);
}

// Spends the stake output (n 1) of Prev(9), repeated `times`.
CTransaction Unstake(int times) {
    // Input 0 spends the stake itself, and the data names the same transaction in "UnstakeUtxo".
    // Outputs 0 and 1 both go to A, the first for the returned stake and the second for change.
    CTransaction tx = Draft(3, {A().GetBase58()});
    tx.set_data(R"({"TxInfo":{"UnstakeUtxo":")" + Prev(9) + R"("}})");
    AddVin(tx, A(), Prev(9), 1);
    // Starts at 1 because AddVin() has already written the first prevOut: with `times` 3 the loop
    // adds two more, all inside input 0.
    for (int i = 1; i < times; ++i) {
        CTxPrevOutput* again = tx.mutable_utxo()->mutable_vin(0)->add_prevout();
        again->set_hash(Prev(9));
        again->set_n(1);
    }
    AddVout(tx, A().GetBase58(), 100000000000);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    return tx;
}

// A invests `amount` (written as amountJson in its data) in B.
CTransaction Invest(const std::string& amountJson, int64_t amount) {
    // As with Stake(), the JSON text and the output value are separate, so a case can pair a
    // number in the data with a different reading of it in the output.
    CTransaction tx = Draft(4, {A().GetBase58()});
    tx.set_data(R"({"TxInfo":{"BonusAddr":")" + B().GetBase58() + R"(","InvestAmount":)" + amountJson +
                R"(,"InvestType":"Normal"}})");
    AddVin(tx, A(), Prev(0));
    AddVout(tx, global::ca::kVirtualInvestAddr, amount);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    return tx;
}

// A takes back its investment in B made by Prev(9), `amount` of it.
CTransaction Disinvest(int64_t amount) {
    // The data names the investment but carries no amount, so `amount` shows up in output 0 alone
    // and a bad one is caught by the output check.
    CTransaction tx = Draft(5, {A().GetBase58()});
    tx.set_data(R"({"TxInfo":{"BonusAddr":")" + B().GetBase58() + R"(","DisinvestUtxo":")" + Prev(9) + R"("}})");
    AddVin(tx, A(), Prev(9), 1);
    AddVout(tx, A().GetBase58(), amount);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    return tx;
}

// A claims a bonus of bonusJson, paying investor B `share`.
CTransaction Bonus(const std::string& bonusJson, int64_t share) {
    // The bonus in the data and the share paid to B are independent, so either can be out of range
    // while the other stays legal.
    CTransaction tx = Draft(99, {A().GetBase58()});
    tx.set_data(R"({"TxInfo":{"BonusAddrList":3,"BonusAmount":)" + bonusJson + "}}");
    AddVin(tx, A(), Prev(0));
    AddVout(tx, B().GetBase58(), share);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    return tx;
}

// Rewrites the "SignThreshold" value of a declaration's data.
void Retype(CTransaction& tx, const std::string& from, const std::string& to) {
    // Works on the text, so it can write values that a JSON library would normalise, such as 1.0
    // or -0.
    std::string data = tx.data();
    const std::string key = "\"SignThreshold\":" + from;
    // The old value must be there exactly as `from` spells it: if it is not found, replace()
    // throws std::out_of_range. With "2" and "1.0", "SignThreshold":2 becomes "SignThreshold":1.0
    // and the rest of the data is untouched.
    data.replace(data.find(key), key.size(), "\"SignThreshold\":" + to);
    tx.set_data(data);
}

// A declares the multi-signature address of M with the given co-signers.
CTransaction Declaration(int signers, uint64_t threshold, bool repeat = false) {
    // Output 0 goes to the declared address with value 0 and output 1 is the change. The owner is
    // A, a normal account, since a multi-signature owner is refused with -29.
    CTransaction tx = Draft(6, {A().GetBase58()});
    std::string list;
    // With `repeat` the last signer takes the first one's address: three signers become numbers 0,
    // 1, 0, so the list keeps its length and the duplicate is its one defect. The comma goes in
    // front of every entry but the first.
    for (int i = 0; i < signers; ++i) list += (i ? "," : "") + ("\"" + Addr(repeat && i == signers - 1 ? 0 : i) + "\"");
    tx.set_data(R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(M().GetPubStr()) + R"(","SignAddrList":[)" + list +
                R"(],"SignThreshold":)" + std::to_string(threshold) + "}}");
    AddVin(tx, A(), Prev(0));
    AddVout(tx, M().GetBase58(), 0);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    return tx;
}
CTransaction Declaration() {
    return Declaration(2, 2);
}

// A calls the contract at C, which spends from its own input unsigned.
CTransaction Call() {
    // Both the caller and the contract are owners, but multiSign has an entry for A alone. A
    // second entry is one too many and gives -66.
    const std::string contract = C().GetBase58();
    CTransaction tx = Draft(8, {A().GetBase58(), contract});
    tx.set_data(R"({"TxInfo":{"Version":0}})");
    AddVin(tx, A(), Prev(0));
    // Built by hand instead of with AddVin(), which would set a public key. A contract input names
    // its contract address and must carry no key, or it is refused with -36; the sequence still
    // has to be its index, 1.
    CTxInput* vin = tx.mutable_utxo()->add_vin();
    vin->set_sequence(1);
    vin->add_prevout()->set_hash(Prev(1));
    vin->set_contractaddr(contract);
    // Output 0 must not be negative but may hold any legal value, as the cases with 7 and -7 show.
    // Then come the payment to B, the change and the gas.
    AddVout(tx, global::ca::kVirtualDeployContractAddr, 5);
    AddVout(tx, B().GetBase58(), 10);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    return tx;
}

CTransaction Deploy() {
    // Output 0 has to go to the VirtualDeployContract address; sending it elsewhere is refused
    // with -56.
    CTransaction tx = Draft(7, {A().GetBase58()});
    tx.set_data(R"({"TxInfo":{"Version":0}})");
    AddVin(tx, A(), Prev(0));
    AddVout(tx, global::ca::kVirtualDeployContractAddr, 0);
    AddVout(tx, A().GetBase58(), 50);
    Burn(tx);
    MultiSignBy(tx, A());
    return tx;
}

// Builds, changes, seals.
CTransaction Make(CTransaction (*base)(), const std::function<void(CTransaction&)>& change = {}, bool signVins = true) {
    // Applies the change before sealing, so hash and signatures fit the changed transaction and
    // the check reaches the rule under test instead of stopping at a stale hash. `base` is a plain
    // function pointer: it takes a lambda without captures, and its type picks the overload of
    // Stake or Declaration that has no parameters.
    CTransaction tx = base();
    if (change) change(tx);
    Seal(tx, signVins);
    return tx;
}

// One row of a table: the label printed on failure, a maker that is run when its turn comes, and
// the code the check must return.
struct Case {
    const char* name;
    std::function<CTransaction()> make;
    int code;
};

// Runs the whole table even after a failure, since the expectations are non-fatal. Each one prints
// the case name, as the line number would be the same for every row.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const CTransaction tx = c.make();
        // Kept to show that the check leaves the transaction byte for byte as it was, on failing
        // paths as well as on passing ones.
        const CTransaction before = tx;
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), c.code) << c.name;
        EXPECT_EQ(tx.SerializeAsString(), before.SerializeAsString()) << c.name;
    }
}

}  // namespace

// Walks through the return codes of VerifySign from one valid signature, spoiling one thing at a
// time, and follows which failures also write to the log.
TEST(VerifySign, CodesInCheckOrderWithTheirLogLines) {
    ScratchDir dir;
    rulestest::CapturedLog log;
    const std::string message = getsha256hash("message");
    CSign good;
    good.set_pub(A().GetPubStr());
    good.set_sign(Signed(A(), message));
    EXPECT_EQ(ca_algorithm::VerifySign(good, message), 0);

    // Key and message are both missing here, and -1 shows that the key is looked at first.
    EXPECT_EQ(ca_algorithm::VerifySign(CSign(), ""), -1);
    CSign noPub = good;
    // The signature is still there, so it is the missing key alone that gives -1.
    noPub.clear_pub();
    EXPECT_EQ(ca_algorithm::VerifySign(noPub, message), -1);
    EXPECT_EQ(ca_algorithm::VerifySign(good, ""), -2);
    // The log is still empty at this point: the failures for missing input, -1 and -2, are told by
    // the code alone. This must stay ahead of the cases below, which do write.
    EXPECT_EQ(log.Text(), "");

    // Bytes that are present but do not load as a key get past the -1 check and end in -3, this
    // time with a log line.
    CSign zeros = good;
    zeros.set_pub(std::string(44, '\0'));
    EXPECT_EQ(ca_algorithm::VerifySign(zeros, message), -3);
    // Searches for the text instead of comparing the whole log, because the log collects across
    // calls. The escape sequences around the message are part of what is checked; they colour it
    // red on a terminal.
    EXPECT_NE(log.Text().find("\033[31mGet public key from bytes failed!\033[0m"), std::string::npos);

    // Key and signature are both sound, but the signature belongs to a different message.
    EXPECT_EQ(ca_algorithm::VerifySign(good, getsha256hash("another")), -4);
    EXPECT_NE(log.Text().find("\033[31mPublic key verify sign failed!\033[0m"), std::string::npos);
    // The key of another account does not verify it either.
    CSign other = good;
    other.set_pub(B().GetPubStr());
    EXPECT_EQ(ca_algorithm::VerifySign(other, message), -4);
}

// The header and count checks, with the cases roughly in the order of their codes. Each count
// limit is tested at the last value that passes and the first that fails.
TEST(MemVerifyTransaction, TransferEnvelopeAndShape) {
    RunCases({
        {"valid", [] { return Make(Transfer); }, 0},
        {"consensus 14", [] { return Make(Transfer, [](CTransaction& t) { t.set_consensus(14); }); }, 0},
        {"data not JSON", [] { return Make(Transfer, [](CTransaction& t) { t.set_data("{oops"); }); }, 0},
        {"version 1", [] { return Make(Transfer, [](CTransaction& t) { t.set_version(1); }); }, -1},
        {"type Genesis", [] { return Make(Transfer, [](CTransaction& t) { t.set_type("Genesis"); }); }, -2},
        {"time at genesis",
         [] { return Make(Transfer, [](CTransaction& t) { t.set_time(global::ca::kGenesisTime); }); }, -3},
        {"short hash",
         [] {
             // Shortened after Make() and not sealed again, as sealing would compute a fresh hash.
             // A hash of the wrong length is refused with -4 before it is compared with the
             // content.
             CTransaction t = Make(Transfer);
             t.set_hash(t.hash().substr(1));
             return t;
         },
         -4},
        {"other hash",
         [] {
             // Also changed after sealing. This one has the right length, so it passes the -4
             // check and fails the comparison, -5.
             CTransaction t = Make(Transfer);
             t.set_hash(Prev(5));
             return t;
         },
         -5},
        {"no identity", [] { return Make(Transfer, [](CTransaction& t) { t.clear_identity(); }); }, -6},
        {"identity not an address",
         [] { return Make(Transfer, [](CTransaction& t) { t.set_identity("1NotAnAddress"); }); }, -7},
        {"no owner", [] { return Make(Transfer, [](CTransaction& t) { t.mutable_utxo()->clear_owner(); }); }, -8},
        {"no input", [] { return Make(Transfer, [](CTransaction& t) { t.mutable_utxo()->clear_vin(); }); }, -9},
        {"100 inputs",
         [] {
             return Make(Transfer, [](CTransaction& t) {
                 // Transfer() brings one input, so 99 more make 100. The numbers from 101 on keep
                 // clear of its Prev(0), which would otherwise count as an input named twice.
                 for (int i = 1; i < 100; ++i) AddVin(t, A(), Prev(100 + i));
             });
         },
         0},
        {"101 inputs",
         [] {
             return Make(Transfer, [](CTransaction& t) {
                 // 100 more on top of the one from Transfer() makes 101, the first count refused.
                 for (int i = 1; i < 101; ++i) AddVin(t, A(), Prev(100 + i));
             });
         },
         -9},
        {"2 outputs",
         [] { return Make(Transfer, [](CTransaction& t) { t.mutable_utxo()->mutable_vout()->DeleteSubrange(0, 1); }); },
         -10},
        {"no multiSign", [] { return Make(Transfer, [](CTransaction& t) { t.mutable_utxo()->clear_multisign(); }); },
         -11},
        // The earlier of two failing checks decides.
        {"2 outputs and info",
         [] {
             // Each defect has its own code when alone, -75 for the info and -10 for the outputs.
             // Together they give -10, as the output count is checked earlier.
             return Make(Transfer, [](CTransaction& t) {
                 t.set_info("x");
                 t.mutable_utxo()->mutable_vout()->DeleteSubrange(0, 1);
             });
         },
         -10},
        {"1000 outputs",
         [] {
             return Make(Transfer, [](CTransaction& t) {
                 t.mutable_utxo()->clear_vout();
                 // 998 payments, the change and the gas add up to exactly 1000 outputs.
                 for (int i = 0; i < 998; ++i) AddVout(t, B().GetBase58(), 1);
                 AddVout(t, A().GetBase58(), 50);
                 Burn(t);
             });
         },
         0},
        {"1001 outputs",
         [] {
             return Make(Transfer, [](CTransaction& t) {
                 t.mutable_utxo()->clear_vout();
                 // One payment more than the case above: 999 + 1 + 1 = 1001, the first count
                 // refused.
                 for (int i = 0; i < 999; ++i) AddVout(t, B().GetBase58(), 1);
                 AddVout(t, A().GetBase58(), 50);
                 Burn(t);
             });
         },
         -42},
    });
}

// The rules that tie owners, inputs and outputs together. Apart from the gas case, the change is
// made before sealing, so the signatures fit it.
TEST(MemVerifyTransaction, TransferOwnersInputsOutputs) {
    RunCases({
        {"owner twice",
         [] { return Make(Transfer, [](CTransaction& t) { t.mutable_utxo()->add_owner(A().GetBase58()); }); }, -32},
        {"two multi-signature owners",
         [] {
             return Make(Transfer, [](CTransaction& t) {
                 // Just the owner list is replaced; the input is still signed by A. The limit of
                 // one multi-signature owner is thus applied before the rule that signers must be
                 // owners, which would give -38.
                 t.mutable_utxo()->clear_owner();
                 t.mutable_utxo()->add_owner(M().GetBase58());
                 t.mutable_utxo()->add_owner(M2().GetBase58());
             });
         },
         -33},
        {"input without key",
         [] { return Make(Transfer, [](CTransaction& t) { t.mutable_utxo()->mutable_vin(0)->clear_vinsign(); }); },
         -34},
        {"contract input in a transfer",
         [] {
             // Without a key but with a contract address the input has a form that Call() may use.
             // For a transfer it is refused with its own code, -35, where a plainly missing key
             // gives -34.
             return Make(Transfer, [](CTransaction& t) {
                 t.mutable_utxo()->mutable_vin(0)->clear_vinsign();
                 t.mutable_utxo()->mutable_vin(0)->set_contractaddr(C().GetBase58());
             });
         },
         -35},
        {"signer not an owner", [] { return Make(Transfer, [](CTransaction& t) { AddVin(t, B(), Prev(1)); }); }, -38},
        {"sequence out of order",
         [] {
             return Make(Transfer, [](CTransaction& t) {
                 // AddVin() gives the second input sequence 1, and the next line sets it back to
                 // 0. It names Prev(1), so the duplicate check has nothing to object to.
                 AddVin(t, A(), Prev(1));
                 t.mutable_utxo()->mutable_vin(1)->set_sequence(0);
             });
         },
         -39},
        {"input key twice",
         [] {
             // Names the same hash and index a second time within input 0, so one output would be
             // spent twice.
             return Make(Transfer, [](CTransaction& t) {
                 *t.mutable_utxo()->mutable_vin(0)->add_prevout() = t.utxo().vin(0).prevout(0);
             });
         },
         -41},
        {"output of 0",
         [] { return Make(Transfer, [](CTransaction& t) { t.mutable_utxo()->mutable_vout(1)->set_value(0); }); }, 0},
        {"output of -1",
         [] { return Make(Transfer, [](CTransaction& t) { t.mutable_utxo()->mutable_vout(1)->set_value(-1); }); }, -59},
        {"recipient not an address",
         [] { return Make(Transfer, [](CTransaction& t) { t.mutable_utxo()->mutable_vout(0)->set_addr("1Nope"); }); },
         -58},
        {"gas not burnt last",
         [] {
             // The address is changed before sealing, so Seal() no longer finds a burn output in
             // the last place and leaves the value at 0. The address check answers first, with
             // -43.
             return Make(Transfer,
                         [](CTransaction& t) { t.mutable_utxo()->mutable_vout(2)->set_addr(C().GetBase58()); });
         },
         -43},
        {"gas short by one",
         [] {
             // The first seal computes the right gas. The amount is then lowered by one and sealed
             // again with `setGas` false, which keeps the lowered value while renewing hash and
             // signatures; otherwise the result would be -5 for the hash.
             CTransaction t = Make(Transfer);
             t.mutable_utxo()->mutable_vout(2)->set_value(t.utxo().vout(2).value() - 1);
             Seal(t, true, false);
             return t;
         },
         -45},
        {"two senders, one outside recipient", [] { return Make([] { return TwoSenders({C().GetBase58()}); }); }, 0},
        {"two senders, two outside recipients",
         [] { return Make([] {
                  // C and D are both neither sender nor change, and with two senders just one such
                  // recipient is allowed.
                  return TwoSenders({C().GetBase58(), D().GetBase58()});
              }); }, -60},
    });
}

// Covers vinSign, multiSign and flow signatures. Where a case needs a wrong signature to survive,
// it either tells Make() not to sign the inputs or edits after sealing.
TEST(MemVerifyTransaction, Signatures) {
    // Overwrites the signature of input 0. It has to be used with `signVins` false, or Seal()
    // would replace these bytes with a valid signature.
    const auto badVinSign = [](CTransaction& t) {
        t.mutable_utxo()->mutable_vin(0)->mutable_vinsign()->set_sign(std::string(64, '\1'));
    };
    RunCases({
        // The one-to-one shape leans on the multiSign signature alone.
        {"wrong vinSign, one-to-one", [=] { return Make(Transfer, badVinSign, false); }, 0},
        {"two recipients",
         [] {
             return Make(Transfer, [](CTransaction& t) {
                 // Turns the three outputs into four in place. The gas output is copied to the
                 // end, the old one becomes A's change and the old change goes to C, giving B 90,
                 // C 50, A 0 and the gas. Seal() then fills in the new last output.
                 t.mutable_utxo()->mutable_vout()->Mutable(0)->set_value(90);
                 *t.mutable_utxo()->add_vout() = t.utxo().vout(2);
                 t.mutable_utxo()->mutable_vout(2)->set_addr(A().GetBase58());
                 t.mutable_utxo()->mutable_vout(1)->set_addr(C().GetBase58());
             });
         },
         0},
        {"wrong vinSign, two recipients",
         [=] {
             return Make(
                 Transfer,
                 [=](CTransaction& t) {
                     // The same wrong signature that passes in the one-to-one shape. With B and C
                     // both paid the shape no longer applies, the input signature is verified, and
                     // the result is -65.
                     badVinSign(t);
                     t.mutable_utxo()->clear_vout();
                     AddVout(t, B().GetBase58(), 100);
                     AddVout(t, C().GetBase58(), 10);
                     AddVout(t, A().GetBase58(), 50);
                     Burn(t);
                 },
                 false);
         },
         -65},
        {"multiSign over other bytes",
         [] {
             // A's key, but over another hash. Only SealWhole() may follow: Seal() would sign this
             // entry again correctly, while leaving out both would end at the stale transaction
             // hash.
             CTransaction t = Make(Transfer);
             t.mutable_utxo()->mutable_multisign(0)->set_sign(Signed(A(), getsha256hash("other")));
             SealWhole(t);
             return t;
         },
         -67},
        {"multiSign by a stranger",
         [] {
             // Seal() signs with B's key, so the signature itself is valid. What fails is that B
             // is not an owner.
             return Make(Transfer,
                         [](CTransaction& t) { t.mutable_utxo()->mutable_multisign(0)->set_pub(B().GetPubStr()); });
         },
         -69},
        // One entry per signing owner, in owner order, counted before any
        // is verified: the hash covers them, so a relay must not be able
        // to repeat or reorder them.
        {"the owner's multiSign twice", [] { return Make(Transfer, [](CTransaction& t) { MultiSignBy(t, A()); }); },
         -66},
        {"9,000 copies of the owner's valid multiSign",
         [] {
             // The copies stay valid because multiSign is not part of what it signs; just the
             // outer signatures and the hash need renewing. The loop starts at 1, so the one
             // already there makes 9,000 in all.
             CTransaction t = Make(Transfer);
             const CSign valid = t.utxo().multisign(0);
             for (int i = 1; i < 9000; ++i) *t.mutable_utxo()->add_multisign() = valid;
             SealWhole(t);
             return t;
         },
         -66},
        {"two senders", [] { return Make([] { return TwoSenders({C().GetBase58()}); }); }, 0},
        {"two senders, multiSign in the other order",
         [] {
             // Swapped before sealing, so both signatures are valid and both signers are owners;
             // their order is the one thing wrong.
             return Make([] { return TwoSenders({C().GetBase58()}); },
                         [](CTransaction& t) { t.mutable_utxo()->mutable_multisign()->SwapElements(0, 1); });
         },
         -69},
        {"two senders, one multiSign",
         [] {
             // Leaves A's entry and drops B's, so one of two owners has not signed. The count
             // catches it before any signature is tried.
             return Make([] { return TwoSenders({C().GetBase58()}); },
                         [](CTransaction& t) { t.mutable_utxo()->mutable_multisign()->RemoveLast(); });
         },
         -66},
        {"multi-signature transfer", [] { return Make(MultiSignTransfer); }, 0},
        {"multi-signature transfer with 100 co-signers",
         [] {
             return Make(MultiSignTransfer, [](CTransaction& t) {
                 // M's own entry does not count towards the limit: 101 entries in total still
                 // pass.
                 for (int i = 0; i < 100; ++i) MultiSignBy(t, CoSigner(i));
             });
         },
         0},
        {"multi-signature transfer with 101 co-signers",
         [] {
             return Make(MultiSignTransfer, [](CTransaction& t) {
                 // 102 entries, of which 101 are co-signers, the first number refused.
                 for (int i = 0; i < kCoSigners; ++i) MultiSignBy(t, CoSigner(i));
             });
         },
         -66},
        {"multi-signature transfer, a co-signer twice",
         [] {
             return Make(MultiSignTransfer, [](CTransaction& t) {
                 // The repeated signer is not next to its first entry, so comparing neighbours
                 // would not be enough to find it.
                 MultiSignBy(t, CoSigner(0));
                 MultiSignBy(t, CoSigner(1));
                 MultiSignBy(t, CoSigner(0));
             });
         },
         -66},
        {"multi-signature transfer, first multiSign by another key",
         [] {
             return Make(MultiSignTransfer, [](CTransaction& t) {
                 // M does sign, but in second place. The first entry must belong to the address
                 // itself, so this gives -68.
                 t.mutable_utxo()->mutable_multisign(0)->set_pub(A().GetPubStr());
                 MultiSignBy(t, M());
             });
         },
         -68},
        {"20 flow signatures",
         [] {
             return Make(Transfer, [](CTransaction& t) {
                 // The packager has to be put in by hand first: SealWhole() adds it only to an
                 // empty list. With 19 more this makes 20, and they pass although the later ones
                 // hold neither a real key nor a signature.
                 t.add_verifysign()->set_pub(P().GetPubStr());
                 for (int i = 1; i < 20; ++i) t.add_verifysign()->set_pub("flow signer " + std::to_string(i));
             });
         },
         0},
        {"21 flow signatures",
         [] {
             return Make(Transfer, [](CTransaction& t) {
                 // The packager and 20 more make 21, the first count refused.
                 t.add_verifysign()->set_pub(P().GetPubStr());
                 for (int i = 1; i < 21; ++i) t.add_verifysign()->set_pub("flow signer " + std::to_string(i));
             });
         },
         -70},
        {"first flow signer not the identity",
         [] { return Make(Transfer, [](CTransaction& t) { t.add_verifysign()->set_pub(B().GetPubStr()); }); }, -71},
        {"flow signature over another text",
         [] {
             // A genuine signature by the packager, but over a text that is not this transaction's
             // hash. Replacing it after sealing does not disturb the hash, so the check gets as
             // far as -73.
             CTransaction t = Make(Transfer);
             t.mutable_verifysign(0)->set_sign(Signed(P(), Prev(3)));
             return t;
         },
         -73},
        {"info", [] { return Make(Transfer, [](CTransaction& t) { t.set_info("i"); }); }, -75},
        {"reserve1", [] { return Make(Transfer, [](CTransaction& t) { t.set_reserve1("r"); }); }, -76},
    });
}

// A stake's data must be readable, unlike a transfer's, where broken JSON passes. Unreadable JSON
// gives -12, while a missing or wrongly typed field gives -26.
TEST(MemVerifyTransaction, StakeAndUnstake) {
    // Makes a case that replaces the data of the default stake and keeps its outputs. An amount
    // that passes must therefore still equal 100000000000, as 1e11 does. The text is captured by
    // value because the maker runs after this call has returned.
    const auto data = [](const std::string& text) {
        return [text] { return Make(Stake, [text](CTransaction& t) { t.set_data(text); }); };
    };
    RunCases({
        {"stake of the minimum", [] { return Make(Stake); }, 0},
        {"consensus 14", [] { return Make(Stake, [](CTransaction& t) { t.set_consensus(14); }); }, -13},
        {"data not JSON", data("{oops"), -12},
        {"data an array", data("[1]"), -12},
        {"amount written as text", data(R"({"TxInfo":{"StakeAmount":"100000000000","StakeType":"Net"}})"), -26},
        {"no TxInfo", data("{}"), -26},
        {"type missing", data(R"({"TxInfo":{"StakeAmount":100000000000}})"), -26},
        {"type other than Net", data(R"({"TxInfo":{"StakeAmount":100000000000,"StakeType":"Lan"}})"), -14},
        // A number with an exponent converts only when its whole part fits.
        {"amount 1e11", data(R"({"TxInfo":{"StakeAmount":1e11,"StakeType":"Net"}})"), 0},
        {"amount past 2^64", data(R"({"TxInfo":{"StakeAmount":1e300,"StakeType":"Net"}})"), -26},
        {"amount -1.0", data(R"({"TxInfo":{"StakeAmount":-1.0,"StakeType":"Net"}})"), -26},
        {"99,999,999,999", [] { return Make([] { return Stake("99999999999", 99999999999); }); }, -47},
        {"output differs from the amount", [] { return Make([] { return Stake("100000000000", 100000000001); }); },
         -46},
        {"4 outputs",
         [] {
             return Make(Stake, [](CTransaction& t) {
                 // The new output lands behind the gas, so the two are swapped to put the gas last
                 // again. The result has four outputs and no other defect; without the swap the
                 // gas would be in the wrong place too.
                 AddVout(t, A().GetBase58(), 1);
                 t.mutable_utxo()->mutable_vout()->SwapElements(2, 3);
             });
         },
         -27},
        {"owner named twice",
         [] { return Make(Stake, [](CTransaction& t) { t.mutable_utxo()->add_owner(A().GetBase58()); }); }, 0},
        {"two owners",
         [] {
             return Make(Stake, [](CTransaction& t) {
                 // A second, different owner is refused, while naming A twice passes just above; a
                 // transfer treats that repetition differently and gives -32.
                 t.mutable_utxo()->add_owner(B().GetBase58());
                 AddVin(t, B(), Prev(1));
             });
         },
         -31},
        {"unstake", [] { return Make([] { return Unstake(1); }); }, 0},
        // The stake twice would count it twice in the input total.
        {"unstake key twice", [] { return Make([] { return Unstake(2); }); }, -40},
        {"unstake key three times", [] { return Make([] { return Unstake(3); }); }, -40},
    });
}

// Every prevOut spends an output of its own (the forgeries of every kind
// are in tests/attack/spent_once_test.cpp): an output is a transaction's
// outputs to one holder, so another index of the same transaction and
// holder names it again; input 0 of an unstake spends what "VirtualStake"
// holds.
TEST(MemVerifyTransaction, EveryOutputIsNamedOnce) {
    // Input k names transaction Prev(prev) again, at index n.
    const auto again = [](CTransaction (*base)(), int k, uint32_t n, int prev) {
        // Returns a case maker that adds one more prevOut to input `k` of the base. With
        // MultiSignTransfer, 0, 1, 0 the input names Prev(0) at index 0 from the builder and at
        // index 1 from here. Everything is captured by value, since the maker outlives this call.
        return [=] {
            return Make(base, [=](CTransaction& t) {
                CTxPrevOutput* p = t.mutable_utxo()->mutable_vin(k)->add_prevout();
                p->set_hash(Prev(prev));
                p->set_n(n);
            });
        };
    };
    RunCases({
        {"multi-signature transfer, one output under two indexes", again(MultiSignTransfer, 0, 1, 0), -41},
        {"call, the contract's output under two indexes", again(Call, 1, 2, 1), -41},
        {"unstake, the stake under index 0 too", again([] { return Unstake(1); }, 0, 0, 9), -40},
        {"unstake, the stake's change twice",
         [] {
             return Make([] { return Unstake(1); }, [](CTransaction& t) {
                 // Input 0 still spends the stake at index 1. The new input 1 names the same
                 // transaction at indexes 0 and 2, both held by A, so what A got there as change
                 // would be counted twice.
                 AddVin(t, A(), Prev(9), 0);
                 CTxPrevOutput* p = t.mutable_utxo()->mutable_vin(1)->add_prevout();
                 p->set_hash(Prev(9));
                 p->set_n(2);
             });
         },
         -40},
    });
}

// Checks the signer list, the threshold and the outputs of a declaration. The list may hold from 2
// to 100 different normal addresses, and the threshold may not exceed its length.
TEST(MemVerifyTransaction, MultiSignDeclaration) {
    RunCases({
        {"2 signers", [] { return Make(Declaration); }, 0},
        {"100 signers", [] { return Make([] { return Declaration(100, 2); }); }, 0},
        {"1 signer", [] { return Make([] { return Declaration(1, 1); }); }, -21},
        {"101 signers", [] { return Make([] { return Declaration(101, 2); }); }, -21},
        {"a signer twice", [] { return Make([] { return Declaration(3, 2, true); }); }, -23},
        {"threshold 0", [] { return Make([] { return Declaration(2, 0); }); }, 0},
        {"threshold above the list", [] { return Make([] { return Declaration(2, 3); }); }, -24},
        // Read strictly, as every later spend reads the stored declaration:
        // a declaration that passed but could not be read back would freeze
        // its address for good.
        {"threshold 1.0", [] { return Make(Declaration, [](CTransaction& t) { Retype(t, "2", "1.0"); }); }, -26},
        {"threshold -0", [] { return Make(Declaration, [](CTransaction& t) { Retype(t, "2", "-0"); }); }, -26},
        {"threshold as text", [] { return Make(Declaration, [](CTransaction& t) { Retype(t, "2", "\"2\""); }); }, -26},
        {"signers as an object",
         [] {
             return Make(Declaration, [](CTransaction& t) {
                 // The two addresses would be acceptable in an array. As members of an object they
                 // are refused for their form, with -26.
                 t.set_data(R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(M().GetPubStr()) +
                            R"(","SignAddrList":{"a":")" + Addr(0) + R"(","b":")" + Addr(1) +
                            R"("},"SignThreshold":2}})");
             });
         },
         -26},
        {"signer not a normal address",
         [] {
             return Make(Declaration, [](CTransaction& t) {
                 // The list has a legal length and no duplicate; the second entry is a
                 // multi-signature address, which cannot be a signer.
                 t.set_data(R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(M().GetPubStr()) +
                            R"(","SignAddrList":[")" + Addr(1) + R"(",")" + M2().GetBase58() +
                            R"("],"SignThreshold":2}})");
             });
         },
         -22},
        {"4 outputs, output 1 elsewhere",
         [] {
             return Make(Declaration, [](CTransaction& t) {
                 // The outputs become M 0, A 50, A 1 and the gas. With four of them, output 1 not
                 // going to the declared address is reported first, as -20, ahead of the count.
                 AddVout(t, A().GetBase58(), 1);
                 t.mutable_utxo()->mutable_vout()->SwapElements(2, 3);
             });
         },
         -20},
        {"4 outputs, output 1 to the declared address",
         [] {
             return Make(Declaration, [](CTransaction& t) {
                 AddVout(t, A().GetBase58(), 1);
                 t.mutable_utxo()->mutable_vout()->SwapElements(2, 3);
                 // With output 1 also paying M, the -20 check is passed and the number of outputs
                 // itself is refused, -27.
                 t.mutable_utxo()->mutable_vout(1)->set_addr(M().GetBase58());
             });
         },
         -27},
        {"change to another address",
         [] {
             // The change must return to the owner; here it would go to B.
             return Make(Declaration,
                         [](CTransaction& t) { t.mutable_utxo()->mutable_vout(1)->set_addr(B().GetBase58()); });
         },
         -54},
        {"multi-signature owner",
         [] { return Make(Declaration, [](CTransaction& t) { t.mutable_utxo()->set_owner(0, M().GetBase58()); }); },
         -29},
    });
}

// Calls, deployments and an unknown kind. A call may have an unsigned contract input, and its
// owner list contains an address that does not sign.
TEST(MemVerifyTransaction, ContractKinds) {
    RunCases({
        {"call", [] { return Make(Call); }, 0},
        {"call, any value to VirtualDeployContract",
         [] { return Make(Call, [](CTransaction& t) { t.mutable_utxo()->mutable_vout(0)->set_value(7); }); }, 0},
        {"call, a negative value to VirtualDeployContract",
         [] { return Make(Call, [](CTransaction& t) { t.mutable_utxo()->mutable_vout(0)->set_value(-7); }); }, -59},
        // Each repetition of a key must name another output: the same index
        // of one transaction under another holder.
        {"call repeating an input key",
         [] {
             // The same hash and index under the same holder. The next case lets the contract's
             // input name the caller's transaction and passes, because there the holder differs.
             return Make(Call, [](CTransaction& t) {
                 *t.mutable_utxo()->mutable_vin(0)->add_prevout() = t.utxo().vin(0).prevout(0);
             });
         },
         -41},
        {"call, the caller and the contract spending one transaction's outputs",
         [] { return Make(Call, [](CTransaction& t) { t.mutable_utxo()->mutable_vin(1)->mutable_prevout(0)->set_hash(Prev(0)); }); },
         0},
        {"call, multiSign also by a stranger", [] { return Make(Call, [](CTransaction& t) { MultiSignBy(t, B()); }); },
         -66},
        {"call, multiSign by a stranger only",
         [] {
             // The number of entries is right, so the check goes on to compare the signer with the
             // owner and gives -69; the extra entry in the case above already fails on the count.
             return Make(Call,
                         [](CTransaction& t) { t.mutable_utxo()->mutable_multisign(0)->set_pub(B().GetPubStr()); });
         },
         -69},
        {"contract input with a key",
         [] {
             return Make(Call, [](CTransaction& t) {
                 // Input 1 now has both a contract address and a key. Seal() even signs it validly
                 // with B's key, but the two together are not allowed.
                 t.mutable_utxo()->mutable_vin(1)->mutable_vinsign()->set_pub(B().GetPubStr());
             });
         },
         -36},
        {"deploy", [] { return Make(Deploy); }, 0},
        {"deploy not paying VirtualDeployContract first",
         [] {
             return Make(Deploy, [](CTransaction& t) { t.mutable_utxo()->mutable_vout(0)->set_addr(B().GetBase58()); });
         },
         -56},
        {"unknown kind", [] { return Make(Deploy, [](CTransaction& t) { t.set_txtype(9); }); }, -25},
    });
}

// Pins down that the reason for a JSON failure is written to standard error, without fixing its
// wording.
TEST(MemVerifyTransaction, JsonFailureTextGoesToStandardError) {
    const CTransaction tx = Make(
        Stake, [](CTransaction& t) { t.set_data(R"({"TxInfo":{"StakeAmount":"100000000000","StakeType":"Net"}})"); });
    // Capturing starts after the transaction is built, so the text comes from the check alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), -26);
    const std::string text = testing::internal::GetCapturedStderr();
    // More than one character means there is a message and not just the line break tested below.
    EXPECT_GT(text.size(), 1u);
    EXPECT_EQ(text.back(), '\n');
}

// Compares three transactions to show when the probe records: a passing transfer does, a passing
// stake and a failing transfer do not.
TEST(MemVerifyTransaction, PassingTransferReachesTheBenchmarkProbe) {
    ScratchDir dir;  // the probe writes its result file here
    auto bench = MagicSingleton<ZAVbenchmark>::GetInstance();
    bench->OpenBenchmark();

    // Built before any of them is checked; each has its own hash, and the records are looked up by
    // hash.
    const CTransaction transfer = Make(Transfer);
    const CTransaction stake = Make(Stake);
    // Fails at a late check, -75, so even a transfer that gets through the signatures leaves no
    // record unless it passes completely.
    const CTransaction failing = Make(Transfer, [](CTransaction& t) { t.set_info("i"); });
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(transfer), 0);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(stake), 0);
    EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(failing), -75);
    EXPECT_TRUE(ZAVbenchmarkInspector::HasMemVerifyRecord(*bench, transfer.hash()));
    EXPECT_FALSE(ZAVbenchmarkInspector::HasMemVerifyRecord(*bench, stake.hash()));
    EXPECT_FALSE(ZAVbenchmarkInspector::HasMemVerifyRecord(*bench, failing.hash()));

    // Gives up the local handle first, so this test no longer holds the instance when it is torn
    // down. Leaving the probe on would carry its state over to later tests in the same process.
    bench.reset();
    MagicSingleton<ZAVbenchmark>::DesInstance();  // switched off again
}

// Every amount is a whole number from 0 to the largest amount, whatever
// kind carries it: an output value or a "TxInfo" amount.
TEST(MemVerifyTransaction, AmountsOutsideTheLegalRangeAreRefused) {
    using ca_algorithm::kMaxAmount;
    const int64_t kInt64Max = std::numeric_limits<int64_t>::max();
    // The text forms go into the JSON data and the numbers into the outputs, so both sides of a
    // case name the same amount.
    const std::string max = std::to_string(kMaxAmount);
    const std::string aboveMax = std::to_string(kMaxAmount + 1);
    // Makes a case that sets one output of a base to `v` before sealing. The index depends on the
    // base: in Transfer() 0 is the payment and 1 the change.
    const auto value = [](CTransaction (*base)(), int index, int64_t v) {
        return [=] { return Make(base, [=](CTransaction& t) { t.mutable_utxo()->mutable_vout(index)->set_value(v); }); };
    };
    // Seals a transaction that is already built. Make() cannot be used for these, as its plain
    // function pointer has no room for captured amounts.
    const auto sealed = [](CTransaction tx) {
        Seal(tx);
        return tx;
    };
    // The data and the output are chosen to agree, so the range is what decides.
    // 18446744073709551611 is 2^64 - 5, the same 64 bits as -5, and a check that merely compared
    // the two as 64-bit values would take them as equal.
    const auto invest = [=](const std::string& json, int64_t amount) { return [=] { return sealed(Invest(json, amount)); }; };
    const auto bonus = [=](const std::string& json, int64_t share) { return [=] { return sealed(Bonus(json, share)); }; };
    RunCases({
        // Two outputs of 2^63 - 1 and the change: their unsigned sum wraps.
        {"transfer paying 2^63-1 twice",
         [=] {
             return Make(Transfer, [=](CTransaction& t) {
                 // The outputs become twice 2^63 - 1, a change of 3 and the gas. Added as unsigned
                 // 64-bit numbers the first three give 2^64 + 1, which wraps to 1, so a test of
                 // the sum would see a tiny payment. Each value has to be checked by itself.
                 t.mutable_utxo()->mutable_vout(0)->set_value(kInt64Max);
                 t.mutable_utxo()->mutable_vout(1)->set_value(kInt64Max);
                 AddVout(t, A().GetBase58(), 3);
                 // Puts the gas last again, where Seal() and the check expect it.
                 t.mutable_utxo()->mutable_vout()->SwapElements(2, 3);
             });
         },
         -59},
        {"transfer of the largest amount", value(Transfer, 0, kMaxAmount), 0},
        {"transfer of one unit more", value(Transfer, 0, kMaxAmount + 1), -59},
        {"change of one unit more", value(Transfer, 1, kMaxAmount + 1), -59},
        {"negative change", value(Transfer, 1, -1), -59},
        {"stake change negative", value(Stake, 1, -1), -48},
        {"stake change above the largest amount", value(Stake, 1, kMaxAmount + 1), -48},
        {"stake amount -1", [=] { return sealed(Stake("-1", -1)); }, -26},
        {"stake amount above the largest amount", [=] { return sealed(Stake(aboveMax, kMaxAmount + 1)); }, -26},
        {"stake of the largest amount", [=] { return sealed(Stake(max, kMaxAmount)); }, 0},
        {"invest", invest("3500000000", 3500000000), 0},
        {"invest of the largest amount", invest(max, kMaxAmount), 0},
        {"InvestAmount -5", invest("-5", -5), -26},
        {"InvestAmount 2^64-5", invest("18446744073709551611", -5), -26},
        {"InvestAmount above the largest amount", invest(aboveMax, kMaxAmount + 1), -26},
        {"invest change negative",
         [=] {
             // The invested amount stays legal and matches its output, so the negative change is
             // the one defect, reported with the investment's own code, -51.
             CTransaction t = Invest("3500000000", 3500000000);
             t.mutable_utxo()->mutable_vout(1)->set_value(-1);
             return sealed(t);
         },
         -51},
        {"disinvest of a negative amount", [=] { return sealed(Disinvest(-1)); }, -59},
        {"disinvest above the largest amount", [=] { return sealed(Disinvest(kMaxAmount + 1)); }, -59},
        {"bonus", bonus("10", 10), 0},
        {"BonusAmount -1", bonus("-1", 10), -26},
        {"BonusAmount above the largest amount", bonus(aboveMax, 10), -26},
        {"bonus paying a negative share", bonus("10", -10), -59},
        {"declaration paying above the largest amount", value(Declaration, 0, kMaxAmount + 1), -53},
        {"declaration change negative", value(Declaration, 1, -1), -54},
        {"deploy change negative", value(Deploy, 1, -1), -56},
        {"call output 0 negative", value(Call, 0, -1), -59},
        {"call paying a negative amount", value(Call, 1, -1), -59},
        {"call handing on -1",
         [] { return Make(Call, [](CTransaction& t) { t.set_data(R"({"TxInfo":{"contractTransfer":-1}})"); }); },
         -26},
        {"call tip above the largest amount",
         [=] {
             // A tip in the data is held to the same limit as an output value, although no output
             // of the call carries it.
             return Make(Call, [=](CTransaction& t) { t.set_data(R"({"TxInfo":{"contractTip":)" + aboveMax + "}}"); });
         },
         -26},
    });
}
