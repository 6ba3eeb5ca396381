// The JSON codecs of the MIB catalogue, vendor profiles and the device detail, compiled once here; the
// headers declare them extern so that the library's users do not compile them again.

#include "libs/records/mib_bundle.hpp"
#include "libs/records/vendor_profile.hpp"
#include "libs/records/detail.hpp"

CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::MibProvenance);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::MibModuleRegistration);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::MibBundleRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::VendorProfileSelectorRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::VendorProfileRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::VendorProfileCurrentValue);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::VendorProfileCurrent);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::DeviceDetail);
