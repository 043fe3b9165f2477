// Linked into every fuzz target that uses json-c: its string hash without a
// random seed, so that a run from one fuzzing seed takes the same paths
// through the hash tables every time.
#include <json-c/linkhash.h>

namespace {

const int gStringHash = json_global_set_string_hash(JSON_C_STR_HASH_PERLLIKE);

}  // namespace
