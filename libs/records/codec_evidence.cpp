// The JSON codecs of topology evidence and expectations, compiled once here; the headers declare them
// extern so that the library's users do not compile them again.

#include "libs/records/evidence.hpp"
#include "libs/records/expectation.hpp"

CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::GatewayEvidence);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::LldpNeighborRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::EvidencePageCursor);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::LldpNeighborPage);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::BridgeForwardingRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::BridgeForwardingPage);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::TopologyAttachmentExpectation);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::TopologyLldpAdjacencyExpectation);
