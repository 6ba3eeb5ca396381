// The JSON codecs of storage, retention and the OUI registry status, compiled once here; the headers
// declare them extern so that the library's users do not compile them again.

#include "libs/records/storage.hpp"
#include "libs/records/oui.hpp"

CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::RetentionPolicy);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::StorageMaintenanceStatus);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DatabaseCounts);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::StorageStatus);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DatabaseHealth);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::OuiUpdateStatus);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::OuiRegistryStatus);
