// The JSON codecs of the device inventory and its requests, compiled once here; the headers declare
// them extern so that the library's users do not compile them again.

#include "libs/records/device.hpp"
#include "libs/records/requests.hpp"

CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DeviceVendor);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DeviceSummary);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DevicePageCursor);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DevicePage);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::InventorySummary);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DeviceAddress);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::SnmpValue);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::ManagedIdentity);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::ManagedInterface);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DeviceListFilter);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DeviceIdentityUpdate);
