#include "libs/persistence/write/evidence.hpp"

namespace corvane::persistence::sqlite::write {

StoreResult<void> write_snmp_evidence(Connection&, std::int64_t, std::int64_t, const collector::SnmpObservation&,
                                      std::uint64_t) {
    return {};
}

}  // namespace corvane::persistence::sqlite::write
