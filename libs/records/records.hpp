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
