// A hash as the records carry it (64 lower-case hex digits), shared by the
// record and wire tests.
#pragma once

#include <string>

namespace prototest {

inline const std::string kHash = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";

}  // namespace prototest
