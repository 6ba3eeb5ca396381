// The JSON codecs of the topology graph, compiled once here; the headers declare them extern so that
// the library's users do not compile them again.

#include "libs/records/topology.hpp"

CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::TopologyNodeRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::TopologyInterfaceRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::TopologyEvidenceReference);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::TopologyEdgeRecord);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::records::TopologyGraph);
