#include "net/global_data.h"

#include <openssl/rand.h>

#include <chrono>

#include "common/processor_share.h"
#include "utils/text/hex_code.h"

// The registries live as long as the process: pool threads may still wait
// in one (a seek for block hashes, a node-list pass) while the process exits,
// and must not meet a map that the exit handlers already destroyed.
GlobalDataManager* GlobalDataManager::GetGlobalDataManager() {
    static GlobalDataManager* const registry = new GlobalDataManager;
    return registry;
}

GlobalDataManager* GlobalDataManager::GetGlobalDataManager2() {
    static GlobalDataManager* const registry = new GlobalDataManager;
    return registry;
}

GlobalDataManager* GlobalDataManager::GetGlobalDataManager3() {
    static GlobalDataManager* const registry = new GlobalDataManager;
    return registry;
}

bool GlobalDataManager::CreateWait(uint32_t timeout_s, uint32_t count, std::string& id) {
    return Open(std::make_shared<GlobalData>("", count, timeout_s), id);
}

bool GlobalDataManager::CreateWait(uint32_t timeout_s, uint32_t count, const std::set<std::string>& asked_ids,
                                   std::string& id) {
    return CreateWait(timeout_s, count, asked_ids, nullptr, id);
}

bool GlobalDataManager::CreateWait(uint32_t timeout_s, uint32_t count, const std::set<std::string>& asked_ids,
                                   std::function<bool(const std::string&, const std::string&)> decide,
                                   std::string& id) {
    auto entry = std::make_shared<GlobalData>("", count, timeout_s);
    entry->by_peer_ = true;
    entry->asked_ = asked_ids;
    entry->judged_ = static_cast<bool>(decide);
    entry->decide_ = std::move(decide);
    return Open(std::move(entry), id);
}

bool GlobalDataManager::Open(std::shared_ptr<GlobalData> entry, std::string& id) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
    std::string new_id = Str2Hex(std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
    entry->id_ = new_id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_) return false;
        global_data_.emplace(new_id, std::move(entry));
    }
    id = new_id;
    return true;
}

// Under the entry's lock: whether the waiter may take the answers now.
bool GlobalDataManager::Ended(const GlobalData& entry) {
    if (entry.judged_) return entry.decided_ || entry.asked_.empty();
    return entry.answers_.size() >= entry.count_;
}

std::shared_ptr<GlobalData> GlobalDataManager::Find(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = global_data_.find(id);
    return it == global_data_.end() ? nullptr : it->second;
}

bool GlobalDataManager::AddWaitData(const std::string& id, const std::string& answer) {
    return Add(id, nullptr, answer, nullptr, nullptr);
}

bool GlobalDataManager::AddWaitData(const std::string& id, const std::string& peer_id, const std::string& answer,
                                    std::shared_ptr<const void> charge) {
    return Add(id, &peer_id, answer, nullptr, std::move(charge));
}

bool GlobalDataManager::Awaits(const std::string& id, const std::string& peer_id) {
    std::shared_ptr<GlobalData> entry = Find(id);
    if (!entry || !entry->by_peer_) return false;
    std::lock_guard<std::mutex> lock(entry->mutex_);
    return !entry->closed_ && entry->asked_.count(peer_id) != 0;
}

bool GlobalDataManager::AddWaitMessage(const std::string& id, const std::string& peer_id,
                                       std::shared_ptr<const google::protobuf::Message> message,
                                       std::shared_ptr<const void> charge) {
    if (!message) return false;
    return Add(id, &peer_id, std::string(), std::move(message), std::move(charge));
}

bool GlobalDataManager::Add(const std::string& id, const std::string* peer_id, const std::string& answer,
                            std::shared_ptr<const google::protobuf::Message> message,
                            std::shared_ptr<const void> charge) {
    std::shared_ptr<GlobalData> entry = Find(id);
    if (!entry || entry->by_peer_ != (peer_id != nullptr)) return false;
    // A judge reads answers as bytes.
    if (message && entry->judged_) return false;
    std::lock_guard<std::mutex> lock(entry->mutex_);
    if (entry->closed_) return false;
    if (peer_id != nullptr) {
        // A peer that was not asked, or answers twice, could otherwise fill
        // the count on its own and outvote the peers that were asked.
        auto asked = entry->asked_.find(*peer_id);
        if (asked == entry->asked_.end()) return false;
        entry->asked_.erase(asked);
    }
    entry->answers_.push_back(answer);
    entry->peers_.push_back(peer_id != nullptr ? *peer_id : std::string());
    entry->charges_.push_back(std::move(charge));
    entry->messages_.push_back(std::move(message));
    if (!entry->decided_ && entry->decide_ && entry->decide_(entry->peers_.back(), entry->answers_.back()))
        entry->decided_ = true;
    if (Ended(*entry)) entry->cond_.notify_all();
    return true;
}

bool GlobalDataManager::WaitData(const std::string& id, std::vector<std::string>& answers) {
    WaitAnswers filed;
    const bool open = Find(id) != nullptr;
    const bool all = WaitData(id, filed);
    if (open) answers = std::move(filed.answers);
    return all;
}

bool GlobalDataManager::WaitData(const std::string& id, WaitAnswers& answers) {
    std::shared_ptr<GlobalData> entry = Find(id);
    if (!entry) return false;
    {
        // Waiting for peers is no work of whoever asked.
        const ProcessorShare::Waiting waiting;
        std::unique_lock<std::mutex> lock(entry->mutex_);
        entry->cond_.wait_for(lock, std::chrono::seconds(entry->timeout_s_),
                              [&] { return Ended(*entry) || entry->closed_; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = global_data_.find(id);
        if (it != global_data_.end() && it->second == entry) global_data_.erase(it);
    }
    std::lock_guard<std::mutex> lock(entry->mutex_);
    // Whole only when the wait ended on its own terms: a judged wait that
    // ran out of time undecided is not, however many answers came, so the
    // requester treats the peers that kept silent as having stretched it.
    const bool whole = Ended(*entry);
    entry->closed_ = true;
    entry->decide_ = nullptr;
    answers.answers = std::move(entry->answers_);
    answers.peers = std::move(entry->peers_);
    answers.charges = std::move(entry->charges_);
    answers.messages = std::move(entry->messages_);
    return whole;
}

void GlobalDataManager::Shut() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shut_ = true;
    }
    CloseAll();
}

void GlobalDataManager::CloseAll() {
    std::map<std::string, std::shared_ptr<GlobalData>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open.swap(global_data_);
    }
    for (auto& [id, entry] : open) {
        std::lock_guard<std::mutex> lock(entry->mutex_);
        entry->closed_ = true;
        entry->decide_ = nullptr;
        entry->cond_.notify_all();
    }
}
