#include "db/db_api.h"
#include "mpt/trie.h"

mpt::nodeReader mpt::databaseNodeReader() {
    return [](const std::string& key, std::string& record) -> int {
        // A fresh reader per node: it sees committed records only.
        DBReader reader;
        return reader.GetMptValueByMptKey(key, record);
    };
}
