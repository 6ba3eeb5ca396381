#pragma once
// Every record family of the store, for callers that want them all.

#include "libs/records/device.hpp"
#include "libs/records/enums.hpp"
#include "libs/records/event.hpp"
#include "libs/records/notification.hpp"
#include "libs/records/oui.hpp"
#include "libs/records/requests.hpp"
#include "libs/records/scan.hpp"
#include "libs/records/storage.hpp"
#include "libs/records/text.hpp"

// Evidence, topology, MIB catalogue, vendor profiles, device detail, storage
// figures and the registry update life cycle.
#include "libs/records/detail.hpp"
#include "libs/records/evidence.hpp"
#include "libs/records/expectation.hpp"
#include "libs/records/mib_bundle.hpp"
#include "libs/records/oui_lifecycle.hpp"
#include "libs/records/storage_sizes.hpp"
#include "libs/records/topology.hpp"
#include "libs/records/vendor_profile.hpp"
