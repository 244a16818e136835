// GlobalDataManager: the rendezvous between a thread that sends one request
// to many peers and the handlers that receive their answers. The requester
// opens a wait, puts its id into every request's msg_id, sends, and blocks in
// WaitData; answer handlers add each serialized answer under that id.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}

class GlobalData {
public:
    GlobalData(const std::string& id, uint32_t count, uint32_t timeout_s)
        : id_(id), count_(count), timeout_s_(timeout_s) {}

    std::string id_;
    uint32_t count_;
    uint32_t timeout_s_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> answers_;
    // Per answer: the peer it was filed for, and what keeps its bytes
    // counted against that peer's intake budget.
    std::vector<std::string> peers_;
    std::vector<std::shared_ptr<const void>> charges_;
    // Per answer: the message as its handler received it, when it was filed
    // parsed (its bytes are then empty), or null.
    std::vector<std::shared_ptr<const google::protobuf::Message>> messages_;
    // With asked ids, only those peers may answer, once each: a peer leaves
    // asked_ with its answer.
    bool by_peer_ = false;
    std::set<std::string> asked_;
    // Told each answer as it is filed; true once the answers in hand decide
    // what the requester will conclude, so that it need not wait for more.
    // Dropped when the wait closes: it may refer to the requester's frame.
    std::function<bool(const std::string& peer, const std::string& answer)> decide_;
    bool decided_ = false;
    // Opened with a judge: the count alone does not end the wait, since the
    // answers that happen to come first are no sample of the rest.
    bool judged_ = false;
    // Set when the requester took the answers: later ones are refused.
    bool closed_ = false;
};

// What a wait collected, in arrival order: each answer, the peer it was
// filed for (empty in a wait without asked ids), and what keeps its bytes
// counted against that peer's connection for as long as this is held.
struct WaitAnswers {
    std::vector<std::string> answers;
    std::vector<std::string> peers;
    std::vector<std::shared_ptr<const void>> charges;
    // The answers filed parsed (their bytes are empty); null for the others.
    std::vector<std::shared_ptr<const google::protobuf::Message>> messages;
};

class GlobalDataManager {
public:
    // Three independent registries: chain requests, peer registration, and
    // node-list exchange.
    static GlobalDataManager* GetGlobalDataManager();
    static GlobalDataManager* GetGlobalDataManager2();
    static GlobalDataManager* GetGlobalDataManager3();

    // Opens a wait for count answers within timeout_s seconds. The id is 64
    // lower-case hex characters from the cryptographic random generator, so
    // ids never repeat and peers cannot guess open ones. False only when no
    // random id could be drawn.
    bool CreateWait(uint32_t timeout_s, uint32_t count, std::string& id);
    // The same for a wait that counts one answer per peer it asked: only
    // the form of AddWaitData that names the answering peer adds to it.
    bool CreateWait(uint32_t timeout_s, uint32_t count, const std::set<std::string>& asked_ids, std::string& id);
    // The same, ending once decide, told each answer as it is filed (under
    // the wait's lock, on the thread that files it), returns true, or once
    // every asked peer answered; reaching the count alone does not end it,
    // so that the verdict does not depend on which peers answered first.
    // decide is never called once WaitData has returned.
    bool CreateWait(uint32_t timeout_s, uint32_t count, const std::set<std::string>& asked_ids,
                    std::function<bool(const std::string& peer, const std::string& answer)> decide,
                    std::string& id);
    // Adds one answer; false when no wait with this id is open, or when the
    // wait was opened for asked peers (their answers must name the peer).
    bool AddWaitData(const std::string& id, const std::string& answer);
    // Adds the answer of one peer; false when no wait with this id is open,
    // the wait did not ask that peer, or the peer has answered it already.
    // The wait keeps charge (the answer's claim on its connection's intake
    // budget) alive until its answers are handed over and dropped.
    bool AddWaitData(const std::string& id, const std::string& peer_id, const std::string& answer,
                     std::shared_ptr<const void> charge = nullptr);
    // Whether AddWaitData would file an answer of this peer now: the wait
    // is open for asked peers, asked it and has no answer of it yet. Read
    // before the answer is made, so that one nobody waits for costs
    // nothing.
    bool Awaits(const std::string& id, const std::string& peer_id);
    // The same for an answer as its handler received it, held parsed: it
    // is neither copied nor parsed again. Not for a wait with a judge (false).
    bool AddWaitMessage(const std::string& id, const std::string& peer_id,
                        std::shared_ptr<const google::protobuf::Message> message,
                        std::shared_ptr<const void> charge);
    // Waits until the expected count arrived (in a wait with a judge: the
    // answers decided, or every asked peer answered), or the time-out
    // passed, closes the wait and hands over every answer received.
    // True when the wait ended that way before it closed: at least the
    // expected count arrived, or, in a wait with a judge, the answers
    // decided or every asked peer answered (a judged wait that ran out of
    // time undecided is false, whatever its count); false at once (answers
    // untouched) for an id that is not open.
    bool WaitData(const std::string& id, std::vector<std::string>& answers);
    // The same, handing over who sent each answer, its charge, and the
    // answers filed parsed.
    bool WaitData(const std::string& id, WaitAnswers& answers);

    // Closes every open wait at once, as the operator's cache report does
    // when it empties the registries: each waiter wakes with what it has,
    // and no judge of a closed wait is told anything more.
    void CloseAll();
    // At the node's stop: closes every open wait and refuses new ones
    // (CreateWait false), so that no thread the stop waits for sits out a
    // peer's time-out.
    void Shut();

    // Open waits. Public for the operator's cache report, which reads its
    // size under mutex_ (and empties it through CloseAll).
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<GlobalData>> global_data_;

private:
    bool shut_ = false;  // under mutex_
    // Gives the entry a fresh random id and files it.
    bool Open(std::shared_ptr<GlobalData> entry, std::string& id);
    std::shared_ptr<GlobalData> Find(const std::string& id);
    static bool Ended(const GlobalData& entry);
    // Files an answer; peer_id is null for a wait without asked ids.
    bool Add(const std::string& id, const std::string* peer_id, const std::string& answer,
             std::shared_ptr<const google::protobuf::Message> message, std::shared_ptr<const void> charge);
};
