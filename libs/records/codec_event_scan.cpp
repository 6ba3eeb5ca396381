// The JSON codecs of events, scan runs and notification providers, compiled once here; the headers
// declare them extern so that the library's users do not compile them again.

#include "libs/records/event.hpp"
#include "libs/records/scan.hpp"
#include "libs/records/notification.hpp"

CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::EventRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::EventPage);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::EventFilter);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::ScanIssueRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::ScanRunSummary);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::ScanPage);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::NotificationProviderStatus);
