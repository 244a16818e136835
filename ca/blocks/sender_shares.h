// Who filed each entry of a bounded table of the block pool, so that no
// sender address takes more than its share and a full table makes room by
// taking from the address that holds the most, never from one that holds
// less. Entries the node files itself, or that a quorum of peers agreed on,
// have no sender (empty) and no share: they only ever displace.
// Not locked: the table's own lock guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>

class SenderShares {
public:
    explicit SenderShares(size_t share) : share_(share) {}

    // Whether sender may file one more entry.
    bool HasRoom(const std::string& sender) const { return sender.empty() || Held(sender) < share_; }

    size_t Held(const std::string& sender) const
    {
        const auto it = keys_.find(sender);
        return it == keys_.end() ? 0 : it->second.size();
    }

    // Files key under sender (a key filed already keeps its first sender).
    void Add(const std::string& key, const std::string& sender)
    {
        if (!owner_.emplace(key, sender).second) return;
        keys_[sender].push_back(key);
    }

    void Remove(const std::string& key)
    {
        const auto it = owner_.find(key);
        if (it == owner_.end()) return;
        auto& keys = keys_[it->second];
        for (auto k = keys.begin(); k != keys.end(); ++k)
        {
            if (*k != key) continue;
            keys.erase(k);
            break;
        }
        if (keys.empty()) keys_.erase(it->second);
        owner_.erase(it);
    }

    std::string SenderOf(const std::string& key) const
    {
        const auto it = owner_.find(key);
        return it == owner_.end() ? std::string() : it->second;
    }

    // The oldest key sender filed; empty when it holds none.
    std::string OldestOf(const std::string& sender) const
    {
        const auto it = keys_.find(sender);
        return it == keys_.end() || it->second.empty() ? std::string() : it->second.front();
    }

    // The newest key sender filed; empty when it holds none.
    std::string NewestOf(const std::string& sender) const
    {
        const auto it = keys_.find(sender);
        return it == keys_.end() || it->second.empty() ? std::string() : it->second.back();
    }

    // The keys sender filed, oldest first; empty when it holds none.
    const std::deque<std::string>& KeysOf(const std::string& sender) const
    {
        static const std::deque<std::string> none;
        const auto it = keys_.find(sender);
        return it == keys_.end() ? none : it->second;
    }

    // When the table is full: the address holding the most, provided it
    // holds more than sender would after one more entry (an entry without
    // sender always finds one while any address holds one); empty when
    // sender must be refused instead.
    std::string Largest(const std::string& sender) const
    {
        const std::string* largest = nullptr;
        size_t most = 0;
        for (const auto& [who, keys] : keys_)
        {
            if (who.empty() || keys.size() <= most) continue;
            largest = &who;
            most = keys.size();
        }
        if (largest == nullptr) return {};
        if (!sender.empty() && most <= Held(sender) + 1) return {};
        return *largest;
    }

    // The oldest key of Largest(sender); empty when sender must be refused.
    std::string Displaceable(const std::string& sender) const
    {
        const std::string largest = Largest(sender);
        return largest.empty() ? std::string() : OldestOf(largest);
    }

    void Clear()
    {
        owner_.clear();
        keys_.clear();
    }

private:
    size_t share_;
    std::map<std::string, std::string> owner_;             // key -> sender
    std::map<std::string, std::deque<std::string>> keys_;  // sender -> keys, oldest first
};
