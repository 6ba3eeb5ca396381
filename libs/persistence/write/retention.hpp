#pragma once
// Retention: the preset policy of each profile, and the batch that deletes
// what is older than the periods and beyond the caps.

#include <cstdint>

#include "libs/persistence/connection.hpp"
#include "libs/records/storage.hpp"

namespace corvane::persistence::sqlite {

// The preset policy of `profile`; a new database and a store that has not
// read its stored row yet hold the default profile's.
records::RetentionPolicy retention_policy_for(records::RetentionProfile profile);

namespace retention {

struct Cutoffs {
    std::int64_t observation = 0;
    std::int64_t scan_run = 0;
    std::int64_t device = 0;
    std::int64_t event = 0;
    std::int64_t topology_evidence = 0;
};

// The tables delete_excess caps by age order.
enum class CappedTable { observations, scan_runs };

// Deletes the oldest rows of `table` beyond `cap`, at most `batch_size`.
StoreResult<std::uint64_t> delete_excess(Connection& db, CappedTable table, std::uint64_t cap, std::int64_t batch_size);

// One pass over every pruned table inside the caller's transaction; every
// statement deletes at most `batch_size` rows. Events that an open condition
// or a retryable delivery refers to are never deleted. Returns the rows the
// statements deleted directly.
StoreResult<std::uint64_t> prune_batch(Connection& db, const Cutoffs& cutoffs, const records::RetentionPolicy& policy,
                                       std::int64_t batch_size);

}  // namespace retention

}  // namespace corvane::persistence::sqlite
